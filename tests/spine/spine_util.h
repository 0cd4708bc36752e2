// Helpers of the spine and connection tests: a running library in a temporary working folder,
// log files read back as messages, and guards that turn a hang into a clear failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace spine_test {

using dralo_test::Bytes;
using dralo_test::CallbackEvent;
using dralo_test::CallbackRecorder;
using dralo_test::ScopedTempCwd;
using dralo_test::TestClient;

inline CallbackRecorder& Recorder() { return CallbackRecorder::Instance(); }

// Milliseconds on the steady clock, for lower bounds on elapsed time.
std::int64_t NowMs();

struct RigOptions {
  int count = 1;
  bool logs = false;      // a `logs` folder in the working folder
  bool callback = true;   // the recorder is installed before StartServer
  int greetingMs = 0;     // pacing for the run
  int parseMs = 0;
};

// StartServer on free consecutive ports of 127.0.0.1 in a fresh working folder, and StopServer
// (which joins every library thread) at the end of the scope. With the callback installed, the
// constructor returns once every listener has reported that it listens.
//
// Anything a recorder hook refers to must be declared before the Rig, so that it outlives the
// library's threads.
class Rig {
 public:
  explicit Rig(RigOptions options = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  int Port(int index = 0) const { return m_basePort + index; }
  const ScopedTempCwd& Cwd() const { return m_cwd; }

 private:
  ScopedTempCwd m_cwd;
  int m_basePort = 0;
};

// Connects to `port` and reads the greeting (type 1 then type 2).
bool ConnectGreeted(TestClient& client, int port, int timeoutMs = 3000);

// The messages of a log file in the working folder's `logs`, without time stamps, in order.
// Lines are split at CR LF; a line that does not start with a time stamp is kept whole.
std::vector<std::string> LogMessages(const ScopedTempCwd& cwd, const std::string& fileName);

// True when `line` is "hh:mm:ss.mmm" + three blanks + `message` + CR LF exactly.
bool IsLogLine(const std::string& line, const std::string& message);

// Recorded events of one port, in the order they were recorded.
std::vector<CallbackEvent> EventsOf(int port);

// The threads of this process once the runtime's own helpers are up: a sanitizer may start a
// thread of its own with the first thread the process creates, so one is created and joined
// before counting.
int BaselineThreadCount();

// Runs `body` on a thread of its own and aborts the process with a message when it has not
// finished within `timeoutMs`: a deadlock cannot be recovered from inside the test.
void RunWithDeadline(const char* what, int timeoutMs, const std::function<void()>& body);

// Waits for `pred`; on time-out aborts with a message (for waits whose failure means a hang
// that would also stop the clean-up).
void RequireWithin(const char* what, int timeoutMs, const std::function<bool()>& pred);

// A listening TCP socket of the test itself on 127.0.0.1 with a port the system picks.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = -1;
};

}  // namespace spine_test
