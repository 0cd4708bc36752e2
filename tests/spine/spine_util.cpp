/*
 * Starts the library's servers on free consecutive loopback ports in a temporary folder (Rig),
 * optionally with the shared callback recorder installed. On destruction it stops them, clears the
 * recorder and callback, and sets pacing back to 1000/10. Log files are split into messages
 * without time stamps or matched line by line, and recorded events are filtered per port. Two
 * guards abort the process when work or a wait overruns.
 */
#include "spine_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace spine_test {

// Only differences between two calls mean anything, since the steady clock's epoch is unspecified.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clearing first drops the events and any hook of an earlier test. Callback, pacing and ports are
// all settled before StartServer, since listeners may report as soon as they start.
Rig::Rig(RigOptions options) : m_cwd(options.logs) {
  CallbackRecorder& recorder = Recorder();
  recorder.Clear();
  if (options.callback) {
    recorder.Install();
  } else {
    SetServerInfoCallback(nullptr);
  }
  EXPECT_EQ(SetPacing(options.greetingMs, options.parseMs), 0);
  // A count of 0 or less still reserves one port for the address.
  m_basePort = dralo_test::FreePortRange(options.count > 0 ? options.count : 1);
  EXPECT_GT(m_basePort, 0) << "no free ports";
  ServerAddress address{"127.0.0.1", m_basePort};
  EXPECT_EQ(StartServer(&address, options.count), 0);
  if (!options.callback) return;
  // A report with connectionCount 0 from a port counts as that listener being up; e.g. count 3
  // from base 30000 awaits 30000, 30001 and 30002 in turn.
  for (int i = 0; i < options.count; ++i) {
    int port = m_basePort + i;
    EXPECT_TRUE(recorder.WaitFor(
        [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 0; }))
        << "the listener on port " << port << " did not report that it listens";
  }
}

// StopServer comes first so that no callback can arrive after the recorder is cleared and the
// callback unset.
Rig::~Rig() {
  EXPECT_EQ(StopServer(), 0);
  Recorder().Clear();
  SetServerInfoCallback(nullptr);
  SetPacing(1000, 10);
}

bool ConnectGreeted(TestClient& client, int port, int timeoutMs) {
  return client.Connect(port, timeoutMs) && client.ReadGreeting(timeoutMs);
}

namespace {
bool IsTimestamp(const std::string& s, std::size_t at) {
  // "hh:mm:ss.mmm"
  static const char* shape = "dd:dd:dd.ddd";
  if (s.size() < at + 12) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    char c = s[at + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}
}  // namespace

std::vector<std::string> LogMessages(const ScopedTempCwd& cwd, const std::string& fileName) {
  std::string text = cwd.ReadFile("logs/" + fileName);
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // Only a time stamp followed by three blanks is stripped, 15 characters in all, e.g.
    // "12:00:01.250   started" becomes "started".
    if (IsTimestamp(line, 0) && line.compare(12, 3, "   ") == 0) line = line.substr(15);
    out.push_back(line);
    // Skips the CR LF. A final CR LF ends the loop without an empty message, and a last line
    // without one is still kept.
    begin = end + 2;
  }
  return out;
}

bool IsLogLine(const std::string& line, const std::string& message) {
  // 17 is the 12 characters of the time stamp, the three blanks and the CR LF, so the message "ok"
  // needs a line of exactly 19 characters.
  return line.size() == message.size() + 17 && IsTimestamp(line, 0) &&
         line.compare(12, 3, "   ") == 0 && line.compare(15, message.size(), message) == 0 &&
         line.compare(line.size() - 2, 2, "\r\n") == 0;
}

std::vector<CallbackEvent> EventsOf(int port) {
  std::vector<CallbackEvent> out;
  for (const CallbackEvent& e : Recorder().Events()) {
    if (e.port == port) out.push_back(e);
  }
  return out;
}

int BaselineThreadCount() {
  std::thread([] {}).join();
  return dralo_test::ThreadCount();
}

void RunWithDeadline(const char* what, int timeoutMs, const std::function<void()>& body) {
  // The promise is shared with the runner so that it outlives whichever thread finishes last. On
  // time-out the process aborts without joining the runner.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread runner([body, done] {
    body();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: %s did not finish within %d ms (deadlock?)\n", what, timeoutMs);
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
}

void RequireWithin(const char* what, int timeoutMs, const std::function<bool()>& pred) {
  if (dralo_test::WaitUntil(pred, timeoutMs)) return;
  std::fprintf(stderr, "FATAL: %s did not happen within %d ms (deadlock?)\n", what, timeoutMs);
  std::fflush(stderr);
  std::abort();
}

HeldPort::HeldPort() {
  // Port 0 lets the system pick, and getsockname reads the choice back. On any failure the test is
  // marked failed and m_port stays -1.
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(m_fd, 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot hold a port";
    return;
  }
  m_port = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace spine_test
