// Shared helpers of the library's tests: a raw protocol client on 127.0.0.1, frame building and
// parsing, free ports, deadlines, a temporary working folder and a recorder of host callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DraloSimulator.h"

namespace dralo_test {

using Bytes = std::vector<std::uint8_t>;

// 01, length, CRC-16/ARC of the payload, payload.
Bytes Frame(const Bytes& payload);
// The same with the CRC field given as it should appear on the wire.
Bytes FrameWithCrc(const Bytes& payload, std::uint16_t crc);
Bytes FromHex(const std::string& hex);  // "01 00 03 c0 91" or "010003c091"
std::string ToHex(const Bytes& bytes);  // upper case, no blanks

struct Frame_ {
  std::uint8_t type = 0;
  Bytes payload;  // type byte first
  Bytes raw;      // the whole frame
  bool crcOk = false;
};

// Polls `pred` every millisecond or so until it is true or `timeoutMs` passes.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// A base port whose next `count` ports are all free on 127.0.0.1 right now (checked by binding).
int FreePortRange(int count);

// A blocking TCP client with deadlines on every read.
class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&& other) noexcept;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connect(int port, int timeoutMs = 3000);
  bool Send(const Bytes& bytes);
  // Reads one whole frame (skipping nothing: the stream must start with a sync byte).
  std::optional<Frame_> ReadFrame(int timeoutMs = 3000);
  // Reads frames until one of `type` arrives (others are collected in `skipped` if given).
  std::optional<Frame_> ReadFrameOfType(std::uint8_t type, int timeoutMs = 3000,
                                        std::vector<Frame_>* skipped = nullptr);
  // The greeting: type 1 then type 2.
  bool ReadGreeting(int timeoutMs = 3000);
  // True when the peer has closed (read returns 0 or a reset) within the time.
  bool WaitClosed(int timeoutMs = 3000);
  // Bytes that arrive within `timeoutMs` (nothing expected: returns what came).
  Bytes ReadAvailable(int timeoutMs);
  void Close();
  void Reset();          // close with SO_LINGER 0: the peer sees a reset
  void ShutdownWrite();  // half-close
  int Fd() const { return m_fd; }

 private:
  bool ReadExact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int m_fd = -1;
  Bytes m_pending;
};

// Decoded views of the outbound messages.
struct Status {  // type 1
  std::uint32_t inputs = 0, outputs = 0;
  std::uint32_t counters[8] = {};
  std::int64_t millis = 0;
};
std::optional<Status> DecodeStatus(const Frame_& f);

// Runs the test in a fresh temporary folder (with or without `logs`) and returns to the old
// working directory afterwards.
class ScopedTempCwd {
 public:
  explicit ScopedTempCwd(bool withLogs);
  ~ScopedTempCwd();
  const std::string& Path() const { return m_path; }
  std::string ReadFile(const std::string& relative) const;  // "" when missing
  bool Exists(const std::string& relative) const;

 private:
  std::string m_old;
  std::string m_path;
};

// Records every ServerInfo the library reports. Install with Install() before StartServer.
struct CallbackEvent {
  int port, connectionCount, id, inputs, outputs;
};
class CallbackRecorder {
 public:
  static CallbackRecorder& Instance();
  void Install();  // SetServerInfoCallback(&Record)
  void Clear();
  std::vector<CallbackEvent> Events();
  // Waits for an event matching pred; true when one was seen.
  bool WaitFor(const std::function<bool(const CallbackEvent&)>& pred, int timeoutMs = 5000);
  // Optional hook run inside the callback (after recording), on the reporting thread.
  void SetHook(std::function<void(const CallbackEvent&)> hook);

 private:
  static void DRALO_CALLBACK Record(ServerInfo* info);
  std::mutex m_mutex;
  std::vector<CallbackEvent> m_events;
  std::function<void(const CallbackEvent&)> m_hook;
};

// Starts `count` devices on free ports with pacing 0/0 (unless told otherwise) and stops the
// library at the end of the scope. `BasePort()` is the port of device 0.
class ScopedServer {
 public:
  explicit ScopedServer(int count = 1, bool fast = true);
  ~ScopedServer();
  int BasePort() const { return m_basePort; }
  // Waits until device `index` accepts connections.
  bool WaitListening(int index = 0, int timeoutMs = 5000) const;

 private:
  int m_basePort = 0;
  int m_count = 0;
};

// Aborts the process, naming `what`, unless destroyed within `timeoutMs`: a deadlock cannot be
// recovered from inside a test, and the abort leaves the stacks to the sanitizer or the core.
class Watchdog {
 public:
  Watchdog(const char* what, int timeoutMs);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// Descriptors and threads of this process right now (from /proc/self).
int OpenDescriptorCount();
int ThreadCount();

}  // namespace dralo_test
