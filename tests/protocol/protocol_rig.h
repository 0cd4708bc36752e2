// Helpers of the protocol tests: a device with one connection that has no socket (bytes go in
// through InjectRead, frames come out through a sink), the connection's log read back as
// messages, an independent parser of hex dump lines and decoders of the outbound messages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/dralo.h"
#include "protocol/connection.h"
#include "test_support.h"

namespace dralo_proto_test {

using dralo_test::Bytes;

constexpr const char* kRigLogName = "rig.log";

// The messages of a log file: each file line is "hh:mm:ss.mmm   <message>\r\n"; a message that
// itself ends in "\r\n" leaves an empty file line behind, which is not a message.
std::vector<std::string> LogMessages(const std::string& fileText);

// A device (no threads) with one connection in its list. With a log, the connection writes to
// logs/rig.log in a fresh temporary working folder. Pacing is 0/0 for the rig's lifetime.
class ConnectionRig {
 public:
  explicit ConnectionRig(bool withLog = true);
  ~ConnectionRig();
  ConnectionRig(const ConnectionRig&) = delete;
  ConnectionRig& operator=(const ConnectionRig&) = delete;

  dralo::CDralo& Device() { return m_device; }
  dralo::CDraloConnection& Conn() { return *m_conn; }

  // One read of these bytes; returns what InjectRead returned.
  int Feed(const Bytes& bytes);
  // Each byte as a read of its own.
  void FeedBytewise(const Bytes& bytes);

  // Frames the connection has sent so far (any thread may have sent them), taken out.
  std::vector<Bytes> TakeFrames();
  std::vector<std::uint8_t> SentTypes();  // type bytes of the frames sent so far (kept)

  std::string LogText() const;
  std::vector<std::string> Log() const { return LogMessages(LogText()); }
  // Messages that begin with `prefix`.
  std::vector<std::string> LogWith(const std::string& prefix) const;
  // Messages logged from now on (earlier ones are skipped by later calls).
  std::vector<std::string> NewLog();

 private:
  std::unique_ptr<dralo_test::ScopedTempCwd> m_cwd;
  dralo::CDralo m_device;
  std::shared_ptr<dralo::CDraloConnection> m_conn;
  mutable std::mutex m_mutex;
  std::vector<Bytes> m_frames;
  std::size_t m_logSeen = 0;
};

// One 66-character dump line taken apart by column.
struct DumpLine {
  char direction = 0;
  std::uint32_t offset = 0;
  std::vector<std::string> hex;  // "3A" or "**" per byte
  std::string text;              // one character per byte
};
// False when the line does not have the dump layout.
bool ParseDumpLine(const std::string& line, DumpLine* out);

// The dumps in a list of log messages: each is the run of dump lines with `direction` that an
// empty message closes. Every dump is returned as the hex pairs and characters of its bytes.
struct Dump {
  std::uint32_t firstOffset = 0;
  std::vector<std::string> hex;
  std::string text;
  int lines = 0;
};
std::vector<Dump> Dumps(const std::vector<std::string>& messages, char direction);

// Outbound frames decoded field by field from the offsets of the wire layout.
struct Envelope {
  int length = -1;  // the envelope's length field
  std::uint16_t crc = 0;
  Bytes payload;
};
bool SplitFrame(const Bytes& raw, Envelope* out);  // false unless sync, length and CRC agree
std::uint64_t BigEndian(const Bytes& b, std::size_t at, int width);
std::int64_t WallMs();

using dralo_test::Watchdog;

// Payload builders for inbound messages.
Bytes Cmd(std::initializer_list<int> bytes);
Bytes Login(const std::string& user, const std::string& password);

}  // namespace dralo_proto_test
