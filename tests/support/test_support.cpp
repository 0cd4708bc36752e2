/*
 * Builds and parses the framed wire format (sync 0x01, 16-bit length, CRC-16/ARC, payload) and
 * drives a loopback TCP client whose reads run against deadlines. Bytes read past a frame stay in
 * a pending buffer for the next read. Around it sit port probing, polling waits, a decoder for
 * type 1 frames and a self-removing temporary working folder. There is also a process-wide
 * recorder that the library's server-info callback feeds from its own threads, a scoped server
 * starter, an aborting watchdog, and counts read from /proc/self.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace dralo_test {

namespace {
// Reflected CRC-16 with polynomial 0xA001 and initial value 0, processed low bit first.
std::uint16_t Crc16Arc(const Bytes& data) {
  // Bitwise, written independently of the library's table.
  unsigned crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

// Clamped at 0 because poll treats a negative timeout as waiting forever; a passed deadline makes
// poll return at once instead.
int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

// Length and CRC go out high byte first; e.g. the payload C0 gives 01 00 01, the two CRC bytes,
// then C0. The CRC is written as given, so a test can send a wrong one.
Bytes FrameWithCrc(const Bytes& payload, std::uint16_t crc) {
  Bytes f;
  f.push_back(0x01);
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes Frame(const Bytes& payload) { return FrameWithCrc(payload, Crc16Arc(payload)); }

// Characters that are not hex digits are skipped, so blanks are allowed. A trailing unpaired digit
// is dropped, e.g. "01 0" yields just 01.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Once the deadline has passed, pred is tried one last time, so a condition that became true
// during the final sleep still counts.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Tries up to 200 random bases in 20000 to 49999, closing each probe socket at once, and returns
// -1 when none has all `count` ports bindable.
int FreePortRange(int count) {
  std::mt19937 rng(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = 20000 + static_cast<int>(rng() % 30000);
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(base + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
    }
    if (free) return base;
  }
  return -1;
}

TestClient::~TestClient() { Close(); }

// The source is left at -1 so that its destructor does not close the moved socket.
TestClient::TestClient(TestClient&& other) noexcept
    : m_fd(other.m_fd), m_pending(std::move(other.m_pending)) {
  other.m_fd = -1;
}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_pending = std::move(other.m_pending);
    other.m_fd = -1;
  }
  return *this;
}

// Close first drops any earlier socket and its pending bytes. A refused connect, e.g. before the
// listener is up, is retried with a fresh socket every 5 ms until the deadline. TCP_NODELAY sends
// small frames at once.
bool TestClient::Connect(int port, int timeoutMs) {
  Close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    close(m_fd);
    m_fd = -1;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TestClient::Send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into a failed send instead of a SIGPIPE that
    // would end the test process.
    ssize_t r = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// Bytes past n from one recv stay in m_pending for the next call, so frames split or merged by TCP
// are still read whole. A poll time-out or error, or recv returning 0 on close, gives false. The
// deadline is absolute, so several calls share one budget.
bool TestClient::ReadExact(std::uint8_t* out, std::size_t n,
                           std::chrono::steady_clock::time_point deadline) {
  while (m_pending.size() < n) {
    pollfd p{m_fd, POLLIN, 0};
    int rc = poll(&p, 1, Remaining(deadline));
    if (rc <= 0) return false;
    std::uint8_t buf[4096];
    ssize_t r = recv(m_fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    m_pending.insert(m_pending.end(), buf, buf + r);
  }
  std::memcpy(out, m_pending.data(), n);
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// A wrong sync byte gives nullopt with the five header bytes already consumed. An empty payload
// yields type 0. A CRC mismatch only clears crcOk instead of rejecting the frame, and raw is
// rebuilt for byte-exact comparisons.
std::optional<Frame_> TestClient::ReadFrame(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint8_t header[5];
  if (!ReadExact(header, 5, deadline)) return std::nullopt;
  if (header[0] != 0x01) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(header[1] << 8 | header[2]);
  Frame_ f;
  f.payload.resize(len);
  if (len > 0 && !ReadExact(f.payload.data(), len, deadline)) return std::nullopt;
  f.type = len > 0 ? f.payload[0] : 0;
  f.crcOk = Crc16Arc(f.payload) == static_cast<std::uint16_t>(header[3] << 8 | header[4]);
  f.raw.assign(header, header + 5);
  f.raw.insert(f.raw.end(), f.payload.begin(), f.payload.end());
  return f;
}

std::optional<Frame_> TestClient::ReadFrameOfType(std::uint8_t type, int timeoutMs,
                                                  std::vector<Frame_>* skipped) {
  // One deadline covers every frame read, so timeoutMs bounds the whole search rather than each
  // frame.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto f = ReadFrame(Remaining(deadline));
    if (!f) return std::nullopt;
    if (f->type == type) return f;
    if (skipped != nullptr) skipped->push_back(*f);
  }
}

// Each read gets its own timeoutMs, so the greeting may take up to twice that.
bool TestClient::ReadGreeting(int timeoutMs) {
  auto f1 = ReadFrame(timeoutMs);
  if (!f1 || f1->type != 1) return false;
  auto f2 = ReadFrame(timeoutMs);
  return f2 && f2->type == 2;
}

// Data that still arrives is kept in m_pending. recv returning 0 or an error such as a reset
// counts as closed, while a poll time-out gives false.
bool TestClient::WaitClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    int rc = poll(&p, 1, Remaining(deadline));
    if (rc <= 0) return false;
    std::uint8_t buf[4096];
    ssize_t r = recv(m_fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
    m_pending.insert(m_pending.end(), buf, buf + r);
  }
}

// Collects until the deadline or a close. It then hands over everything pending, including bytes
// buffered by earlier reads, and leaves the buffer empty.
Bytes TestClient::ReadAvailable(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    int rc = poll(&p, 1, Remaining(deadline));
    if (rc <= 0) break;
    std::uint8_t buf[4096];
    ssize_t r = recv(m_fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    m_pending.insert(m_pending.end(), buf, buf + r);
  }
  Bytes out;
  out.swap(m_pending);
  return out;
}

void TestClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_pending.clear();
}

void TestClient::Reset() {
  if (m_fd < 0) return;
  // Linger on with a time of 0 makes the following close abort the connection; a client without a
  // socket is left alone.
  linger l{1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void TestClient::ShutdownWrite() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_WR);
}

// Accepts only type 1 payloads of exactly 101 bytes. Eight 8-byte records start at offset 21: byte
// 0 of record i sets input bit i, and bytes 2 to 5 hold counter i high byte first (00 00 01 2C
// gives 300). Bytes 85 to 92 set output bits, and bytes 93 to 100 are millis, big-endian.
std::optional<Status> DecodeStatus(const Frame_& f) {
  if (f.type != 1 || f.payload.size() != 101) return std::nullopt;
  Status s;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* rec = &f.payload[static_cast<std::size_t>(21 + 8 * i)];
    if (rec[0]) s.inputs |= 1u << i;
    s.counters[i] = static_cast<std::uint32_t>(rec[2]) << 24 | rec[3] << 16 | rec[4] << 8 | rec[5];
  }
  for (int i = 0; i < 8; ++i) {
    if (f.payload[static_cast<std::size_t>(85 + i)]) s.outputs |= 1u << i;
  }
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | f.payload[static_cast<std::size_t>(93 + i)];
  s.millis = static_cast<std::int64_t>(t);
  return s;
}

// mkdtemp fills in the XXXXXX in place, and failing to create or enter the folder aborts. If
// getcwd fails, m_old stays empty and the destructor stays where it is.
ScopedTempCwd::ScopedTempCwd(bool withLogs) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) m_old = buf;
  char tmpl[] = "/tmp/dralo-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  m_path = dir;
  if (withLogs) mkdir((m_path + "/logs").c_str(), 0755);
  if (chdir(m_path.c_str()) != 0) std::abort();
}

ScopedTempCwd::~ScopedTempCwd() {
  if (!m_old.empty() && chdir(m_old.c_str()) != 0) {
  }
  // The folder is removed after leaving it; the results of both steps are ignored.
  std::string cmd = "rm -rf '" + m_path + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::string ScopedTempCwd::ReadFile(const std::string& relative) const {
  std::ifstream in(m_path + "/" + relative, std::ios::binary);
  // An empty file and a missing one both give "", so Exists is what tells them apart.
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ScopedTempCwd::Exists(const std::string& relative) const {
  struct stat st;
  return stat((m_path + "/" + relative).c_str(), &st) == 0;
}

CallbackRecorder& CallbackRecorder::Instance() {
  // Allocated once and never deleted, so a callback from a library thread during process exit
  // still finds a live recorder.
  static CallbackRecorder* r = new CallbackRecorder();
  return *r;
}

void CallbackRecorder::Install() { SetServerInfoCallback(&CallbackRecorder::Record); }

void CallbackRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.clear();
  // Also drops the hook, so later events cannot reach whatever a finished test's hook captured.
  m_hook = nullptr;
}

std::vector<CallbackEvent> CallbackRecorder::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

bool CallbackRecorder::WaitFor(const std::function<bool(const CallbackEvent&)>& pred,
                               int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const auto& e : Events()) {
          if (pred(e)) return true;
        }
        return false;
      },
      timeoutMs);
}

void CallbackRecorder::SetHook(std::function<void(const CallbackEvent&)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hook = std::move(hook);
}

// An info without an address is recorded with port -1. The hook is copied under the lock and run
// after releasing it, so a hook may call Events, SetHook or Clear without deadlocking on the
// non-recursive mutex.
void DRALO_CALLBACK CallbackRecorder::Record(ServerInfo* info) {
  CallbackEvent e{info->address != nullptr ? info->address->port : -1, info->connectionCount,
                  info->id, info->inputs, info->outputs};
  CallbackRecorder& r = Instance();
  std::function<void(const CallbackEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(r.m_mutex);
    r.m_events.push_back(e);
    hook = r.m_hook;
  }
  if (hook) hook(e);
}

ScopedServer::ScopedServer(int count, bool fast) : m_count(count) {
  // fast selects pacing 0/0, otherwise 1000/10, which the destructor restores either way. A count
  // of 0 or less still reserves one port.
  SetPacing(fast ? 0 : 1000, fast ? 0 : 10);
  m_basePort = FreePortRange(count > 0 ? count : 1);
  ServerAddress address{"127.0.0.1", m_basePort};
  StartServer(&address, count);
}

ScopedServer::~ScopedServer() {
  StopServer();
  SetPacing(1000, 10);
}

bool ScopedServer::WaitListening(int index, int timeoutMs) const {
  // Probes with a connect that it closes at once; the device accepts and drops that client.
  return WaitUntil(
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_basePort + index));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
      },
      timeoutMs);
}

Watchdog::Watchdog(const char* what, int timeoutMs) {
  std::string name = what;
  // The name is copied because `what` may not outlive the thread. wait_for with the predicate
  // ignores spurious wakeups and gives false only when time runs out while m_done is still false.
  m_thread = std::thread([this, name, timeoutMs] {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; })) {
      std::fprintf(stderr, "WATCHDOG: %s did not finish within %d ms; aborting\n", name.c_str(),
                   timeoutMs);
      std::fflush(stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    // m_done is set under the lock so the watcher cannot test it and then miss the notification.
    // The join ensures the thread no longer touches the members.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

int OpenDescriptorCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the descriptor of the listing itself
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  // Only "." and ".." are subtracted, since opening the task listing adds no thread; -1 when /proc
  // cannot be read.
  return n - 2;
}

}  // namespace dralo_test
