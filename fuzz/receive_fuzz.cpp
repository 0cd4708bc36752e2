// Fuzz target: the receive parser and the command handler of one connection, on a real device.
//
// Each input is one client's life: a fresh device (its constructor starts no thread) with one
// connection in its list, whose frames go to a sink instead of a socket. The input says how the
// stream is cut into reads:
//
//   byte 0      bits 0-5: k, the number of read entries; bits 6 and 7 both set: log files on
//   k × 2 bytes the reads, big-endian: a size taken from the stream, 0 for a read of zero bytes
//               (the peer's close), or with bit 15 set a read of (value & 0x7FFF) + 1 zero bytes
//               that are not in the input, so that a small input can fill the 64 KiB buffer
//               (at most twice the buffer's size of them per input, and only while a frame
//               is being received: while hunting for a sync byte the entry is skipped)
//   the rest    the client's byte stream; what the k reads leave goes in one last read
//
// With log files on, every parse step opens and appends to a file, so logging is honoured only
// for inputs of at most 1 KiB, and the generated zero bytes are then left out; otherwise a single input
// could spend seconds in file calls, which says nothing about the parser.
//
// Checked on every input: each frame the device sends is a well-formed envelope of an outbound
// type with a matching CRC and the size its type calls for; the parse positions stay inside the
// buffer; no command sets a bit of the output word above bit 15 or touches the inputs.
//
// There is no pulse worker: queued pulses stay in the ring (31 at most, then QueuePulse
// refuses), which is the refusal path the handler must survive anyway.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DraloSimulator.h"
#include "device/dralo.h"
#include "protocol/codec.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "protocol/pacing.h"

namespace {

constexpr int kCutCountMask = 0x3F;
constexpr int kLogFlags = 0xC0;
constexpr char kConnectionLog[] = "Simulator.fuzz.log";
constexpr std::size_t kMaxLoggedInput = 1024;
constexpr unsigned kFillerRead = 0x8000;  // a read entry of generated zero bytes
// Twice the buffer is enough to fill it and go on after a compaction; more only costs time, as
// every zero byte seen while hunting for a sync byte is one parse step.
constexpr std::size_t kMaxFillerBytes = 2 * dralo::kRecvBufferSize;

std::string g_tempDir;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "receive fuzz invariant broken: %s\n", what);
  std::abort();
}

std::uint16_t Crc16Arc(const std::uint8_t* data, int n) {
  // Bitwise on purpose: an independent check of the library's table-driven CRC.
  unsigned crc = 0;
  for (int i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

void CheckFrame(const std::uint8_t* frame, int n) {
  if (n < dralo::kFrameHeaderSize + 1) Fail("frame shorter than header and type byte");
  if (frame[0] != dralo::kSyncByte) Fail("frame without sync byte");
  const int length = frame[1] << 8 | frame[2];
  if (length != n - dralo::kFrameHeaderSize) Fail("length field differs from the frame");
  const std::uint8_t* p = frame + dralo::kFrameHeaderSize;
  if ((frame[3] << 8 | frame[4]) != Crc16Arc(p, length)) Fail("CRC field differs from payload");
  switch (p[0]) {
    case dralo::kTypeStatus:
      if (length != dralo::kStatusPayloadSize) Fail("type 1 of the wrong size");
      break;
    case dralo::kTypeExpansionStatus: {
      // 02, NI, NI records of 8, NO, NO states, time (8).
      if (length < 2) Fail("type 2 without input count");
      const int inputs = p[1];
      if (inputs > dralo::kMaxChannels - dralo::kBaseChannels) Fail("type 2 with too many inputs");
      const int outputsAt = 2 + inputs * 8;
      if (length <= outputsAt) Fail("type 2 cut short");
      const int outputs = p[outputsAt];
      if (outputs > dralo::kMaxChannels - dralo::kBaseChannels) Fail("type 2 with too many outputs");
      if (length != outputsAt + 1 + outputs + 8) Fail("type 2 of the wrong size");
      break;
    }
    case dralo::kTypeUsageMeters:
      if (length != dralo::kUsagePayloadSize) Fail("type 8 of the wrong size");
      break;
    case dralo::kTypeLoginResult:
      if (length != dralo::kLoginResultPayloadSize) Fail("type 125 of the wrong size");
      break;
    default:
      Fail("frame of a type the device never sends");
  }
}

void CheckReceiveState(const dralo::CDraloConnection& c) {
  const int pos = c.ParsePos();
  const int filled = c.NextReadPos();
  if (pos < 0 || pos > filled || filled > dralo::kRecvBufferSize) Fail("parse positions");
  if (c.RecvState() < 0 || c.RecvState() > 6) Fail("parser state");
}

void CheckDevice(dralo::CDralo& device) {
  for (int channel = dralo::kMaxChannels; channel < 32; ++channel) {
    if (device.GetOutput(channel) != 0) Fail("a command set an output bit above bit 15");
  }
  if (device.GetInputs() != 0) Fail("a command changed the inputs");
  for (int channel = 0; channel < dralo::kBaseChannels; ++channel) {
    if (device.GetInputCounter(channel) != 0) Fail("a command moved an input counter");
  }
}

// Works in the target's own folder while it lives, so the library finds its logs folder there.
class ScopedLogFolder {
 public:
  explicit ScopedLogFolder(bool on) {
    if (!on || g_tempDir.empty()) return;
    m_saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_saved >= 0 && ::chdir(g_tempDir.c_str()) != 0) Fail("cannot enter the log folder");
  }
  ~ScopedLogFolder() {
    if (m_saved < 0) return;
    if (::fchdir(m_saved) != 0) Fail("cannot return from the log folder");
    ::close(m_saved);
  }
  ScopedLogFolder(const ScopedLogFolder&) = delete;
  ScopedLogFolder& operator=(const ScopedLogFolder&) = delete;

 private:
  int m_saved = -1;
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTempDir() {
  if (!g_tempDir.empty()) nftw(g_tempDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dralo::SetPacingMs(0, 0);
  // The library echoes log lines and notices to standard output; the fuzzer reports on stderr.
  int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  // Log files appear only where a logs folder exists: the target keeps one of its own and works
  // inside it only while an input with logging runs, so the fuzzer's relative paths still hold.
  // A single file name keeps it at two generations of 1 MiB, however long the run.
  char dir[] = "/tmp/dralo-receive-fuzz-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    g_tempDir = dir;
    std::string logs = g_tempDir + "/logs";
    if (::mkdir(logs.c_str(), 0700) == 0) {
      std::atexit(RemoveTempDir);
    } else {
      g_tempDir.clear();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int cuts = data[0] & kCutCountMask;
  const bool logs = (data[0] & kLogFlags) == kLogFlags && size <= kMaxLoggedInput;
  std::size_t pos = 1;

  ScopedLogFolder logFolder(logs);
  ServerAddress address{"127.0.0.1", 1};
  dralo::CDralo device(address, 0);
  auto connection = std::make_shared<dralo::CDraloConnection>(&device);
  device.AddConnection(connection);
  connection->SetFrameSink(CheckFrame);
  if (logs) connection->SetLogFileName(kConnectionLog);

  // A read takes at most the buffer's free room, as recv would; the rest waits for the next one.
  // After the peer's close (or a full buffer, which acts as one) the worker reads no more.
  std::size_t streamAt = pos + 2 * static_cast<std::size_t>(cuts);
  if (streamAt > size) streamAt = size;
  const std::size_t entriesEnd = streamAt;
  std::size_t fillerLeft = logs ? 0 : kMaxFillerBytes;
  for (; pos + 2 <= entriesEnd && !connection->Closed(); pos += 2) {
    const unsigned entry = static_cast<unsigned>(data[pos] << 8 | data[pos + 1]);
    if (entry & kFillerRead) {
      static const std::uint8_t kZeros[kFillerRead] = {};
      std::size_t n = (entry & (kFillerRead - 1)) + 1;
      // While hunting for a sync byte every zero is a parse step of its own and the buffer never
      // fills, so generated bytes are only sent into a frame.
      if (n > fillerLeft || connection->RecvState() == 0) continue;
      fillerLeft -= n;
      connection->InjectRead(kZeros, static_cast<int>(n));
      CheckReceiveState(*connection);
      continue;
    }
    std::size_t left = size - streamAt;
    std::size_t n = entry < left ? entry : left;
    if (entry != 0 && n == 0) continue;  // the stream is used up
    int r = connection->InjectRead(data + streamAt, static_cast<int>(n));
    CheckReceiveState(*connection);
    if (r > 0) streamAt += static_cast<std::size_t>(r);
  }
  while (streamAt < size && !connection->Closed()) {
    int r = connection->InjectRead(data + streamAt, static_cast<int>(size - streamAt));
    CheckReceiveState(*connection);
    if (r <= 0) break;
    streamAt += static_cast<std::size_t>(r);
  }
  CheckDevice(device);

  // The device waits in its destructor until its list is empty: no worker will empty it here.
  device.RemoveConnection(connection.get());
  connection.reset();
  return 0;
}
