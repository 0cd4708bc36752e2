// Helpers of the race, load and lifecycle tests: figures on a greppable line, a watchdog that
// turns a deadlock into an abort, a quiet console, process gauges (memory, heap, sockets in
// CLOSE_WAIT), a non-blocking frame reader, decoded status messages with an order check, and
// random valid commands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace reliability {

using dralo_test::Bytes;
using dralo_test::Frame_;
using dralo_test::TestClient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Deadlines and generous time bounds are stretched this much in a sanitizer build.
constexpr int kSlowdown = kSanitized ? 5 : 1;

// Prints "[reliability] <test>: <text>" on standard error, whole, at once.
void Figure(const char* test, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends the library's console notices (one or two lines per read) to /dev/null while it lives.
// Test failures reported meanwhile are echoed on standard error, so none is lost.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int m_saved = -1;
};

using dralo_test::Watchdog;

std::int64_t NowMs();  // steady clock

// Waits until devices 0..count-1 have no connection left (the probes of WaitListening, or the
// clients of a finished phase), so that counts of descriptors and threads are taken at rest.
bool WaitNoConnections(int count, int timeoutMs = 5000);

// Descriptors and threads of this process once they have stopped changing (the same for 200 ms,
// at most `timeoutMs`): a connection that has just left its device's list may still be closing
// its wake-up and ending its thread.
struct ProcessCounts {
  int fds = -1;
  int threads = -1;
};
ProcessCounts SettledCounts(int timeoutMs = 3000);

// Resident set size of this process in KiB (VmRSS), or -1.
long RssKiB();
// Bytes of heap in use: the sanitizer's count in a sanitizer build, malloc's otherwise.
std::int64_t HeapInUseBytes();
// Sockets of 127.0.0.1:`port` (the local side) in CLOSE_WAIT, from /proc/net/tcp.
int CloseWaitSockets(int port);
// Descriptor numbers of this process that are sockets.
std::vector<int> SocketDescriptors();

// Reads whole frames from a client socket without ever blocking past a deadline. A client that
// uses it must not also use TestClient's own read functions.
class FrameReader {
 public:
  explicit FrameReader(int fd = -1) : m_fd(fd) {}
  void Reset(int fd);
  // Waits up to `timeoutMs` for bytes and reads what is there. Returns the bytes read, 0 for
  // nothing within the time, -1 when the peer has closed or the socket failed.
  int Pump(int timeoutMs);
  // The next complete frame, if one is buffered. Sets Broken() when the stream is not framed.
  std::optional<Frame_> Next();
  bool Broken() const { return m_broken; }

 private:
  int m_fd;
  Bytes m_buf;
  std::size_t m_at = 0;
  bool m_broken = false;
};

// A protocol client for load tests: a TestClient for the connection and a FrameReader for the
// frames it receives.
class LoadClient {
 public:
  bool Connect(int port, int timeoutMs = 3000);
  bool Connected() const { return m_client.Fd() >= 0; }
  bool Send(const Bytes& frame) { return m_client.Send(frame); }
  int Pump(int timeoutMs) { return m_reader.Pump(timeoutMs); }
  std::optional<Frame_> Next() { return m_reader.Next(); }
  bool Broken() const { return m_reader.Broken(); }
  void Close();
  void Reset();          // SO_LINGER 0: the device sees a reset
  void ShutdownWrite();  // half-close
  int Fd() const { return m_client.Fd(); }

 private:
  TestClient m_client;
  FrameReader m_reader;
};

enum class RoundTrip { kOk, kTimeout, kClosed };

// Sends `payload` as a frame followed by a usage request, and reads frames, each handed to
// `onFrame`, until the usage reply to the request has come: the device has then handled the
// command, so a client that waits for it has at most one command in flight and never makes the
// device's backlog grow. The reply itself is handed to `onFrame` too.
RoundTrip Exchange(LoadClient& client, const Bytes& payload, int timeoutMs,
                   const std::function<void(const Frame_&)>& onFrame);

// Decoded type 2: the channels from 9 on.
struct Expansion {
  int inputs = 0;   // channels described
  int outputs = 0;
  std::uint32_t inputWord = 0;   // bit n = channel 9 + n
  std::uint32_t outputWord = 0;
  std::uint32_t counters[8] = {};
  std::int64_t millis = 0;
};
std::optional<Expansion> DecodeExpansion(const Frame_& f);
// The time field of a type 1, 2 or 8 message; nullopt for others or a wrong size.
std::optional<std::int64_t> StatusTime(const Frame_& f);

// Follows one client's status messages: their time fields never go backwards (types 1, 2 and
// 8 share the clock and are all sent under the device lock) and the counters of type 1 never
// decrease. Keeps the last type 1 and type 2.
class OrderChecker {
 public:
  void Accept(const Frame_& f);
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  const std::optional<dralo_test::Status>& Last1() const { return m_last1; }
  const std::optional<Expansion>& Last2() const { return m_last2; }
  long Statuses() const { return m_statuses; }
  long Frames() const { return m_frames; }

 private:
  void Fail(const std::string& why);
  std::optional<dralo_test::Status> m_last1;
  std::optional<Expansion> m_last2;
  std::int64_t m_lastTime = 0;
  long m_statuses = 0;
  long m_frames = 0;
  std::string m_error;
};

// Payloads (type byte first) of commands a client may send; frame them with dralo_test::Frame.
Bytes CloseOutput(int channel);  // channel 1-16
Bytes UsageRequest();
Bytes Login(const std::string& name, const std::string& password);
// A random valid command: single-output commands, pulses (1-20 ms), set outputs in both
// layouts, usage requests and logins (good, bad and by Base64). `withPulses` false leaves pulses
// out, so that no change happens after the client stops sending.
Bytes RandomCommand(std::mt19937& rng, bool withPulses = true);

}  // namespace reliability
