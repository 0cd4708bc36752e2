/*
 * Supplies the shared helpers of the reliability tests: process gauges read from /proc and the
 * allocator, a quiet-console guard, a frame reader and client for load traffic, decoders for
 * status frames and random command payloads. A LoadClient pairs a TestClient's socket with a
 * FrameReader; Exchange sends through it, pumps the reader in short slices and hands each decoded
 * frame to a callback, such as OrderChecker::Accept. OrderChecker uses StatusTime and
 * DecodeExpansion to check each frame as it arrives. While any QuietStdout lives, a gtest listener
 * registered at static initialization echoes failures on standard error.
 */
#include "reliability_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" {
// Present in sanitizer runtimes only.
std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace reliability {

namespace {

// Number of QuietStdout objects alive; nested guards each add one, and failures are echoed while
// it is above zero.
std::atomic<int> g_quietDepth{0};

// While the console is quiet, gtest's own report of a failure would vanish with it.
class StderrFailureEcho : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (g_quietDepth.load() == 0 || !r.failed()) return;
    std::fprintf(stderr, "%s:%d: Failure (console quiet)\n%s\n",
                 r.file_name() != nullptr ? r.file_name() : "?", r.line_number(), r.message());
  }
};

struct RegisterEcho {
  // Runs during static initialization, before any test; gtest takes ownership of the appended
  // listener.
  RegisterEcho() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StderrFailureEcho);
  }
} g_registerEcho;

// Big-endian: bytes 00 00 01 02 give 258.
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::int64_t Be64(const std::uint8_t* p) {
  // The high word is shifted as unsigned, so a set top bit cannot overflow a signed shift.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Be32(p)) << 32 | Be32(p + 4));
}

// Only the low 16 bits of v are written, high byte first: 0x1234 gives 12 34.
void Put16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void Put32(Bytes& b, std::int32_t v) {
  // Shifting the unsigned copy keeps the top half's bits without sign extension; 20 gives 00 00 00
  // 14.
  Put16(b, static_cast<int>(static_cast<std::uint32_t>(v) >> 16));
  Put16(b, static_cast<int>(v & 0xFFFF));
}

}  // namespace

void Figure(const char* test, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut off; one fprintf call keeps the line whole among other
  // threads' output.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[reliability] %s: %s\n", test, text);
  std::fflush(stderr);
}

QuietStdout::QuietStdout() {
  // Flushing first sends what is already buffered to the real console, not to /dev/null.
  std::fflush(stdout);
  m_saved = ::dup(STDOUT_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Standard output is redirected only when both the saved copy and /dev/null opened; the depth
  // still counts up either way.
  if (m_saved >= 0 && devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
  if (devNull >= 0) ::close(devNull);
  g_quietDepth.fetch_add(1);
}

QuietStdout::~QuietStdout() {
  // Output buffered while quiet is flushed to /dev/null before the console comes back.
  std::fflush(stdout);
  if (m_saved >= 0) {
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
  }
  g_quietDepth.fetch_sub(1);
}


std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitNoConnections(int count, int timeoutMs) {
  return dralo_test::WaitUntil(
      [count] {
        for (int d = 0; d < count; ++d) {
          if (GetConnectionCount(d) != 0) return false;
        }
        return true;
      },
      timeoutMs);
}

// Samples every 10 ms and restarts the 200 ms window on any change, so counts changing at 50 ms
// and then holding are returned near 250 ms; at the deadline the last sample is returned even if
// still moving.
ProcessCounts SettledCounts(int timeoutMs) {
  ProcessCounts last{dralo_test::OpenDescriptorCount(), dralo_test::ThreadCount()};
  const std::int64_t deadline = NowMs() + timeoutMs;
  std::int64_t stableSince = NowMs();
  while (NowMs() < deadline && NowMs() - stableSince < 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProcessCounts now{dralo_test::OpenDescriptorCount(), dralo_test::ThreadCount()};
    if (now.fds != last.fds || now.threads != last.threads) {
      last = now;
      stableSince = NowMs();
    }
  }
  return last;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the spaces after the label; -1 when the file or line is missing.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::int64_t HeapInUseBytes() {
  // The weak declaration resolves to null without a sanitizer runtime, so malloc's figures are
  // used then.
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
  }
  struct mallinfo2 mi = mallinfo2();
  // Heap in use is the arena's allocated bytes plus mmapped blocks.
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
}

// Reads IPv4 sockets only; the first line is a header and is skipped.
int CloseWaitSockets(int port) {
  // "  sl  local_address rem_address   st ..."; addresses are hex "0100007F:1F90".
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port after the colon is hex, so ":0050" gives 80; state "08" is the kernel's code for
    // CLOSE_WAIT.
    int localPort = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (localPort == port && state == "08") ++n;
  }
  return n;
}

std::vector<int> SocketDescriptors() {
  std::vector<int> out;
  std::error_code ec;
  // Errors end or skip silently; the iterator's own descriptor is listed too but is not a socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    auto target = std::filesystem::read_symlink(entry.path(), ec2);
    if (!ec2 && target.string().rfind("socket:", 0) == 0) {
      out.push_back(std::atoi(entry.path().filename().c_str()));
    }
  }
  return out;
}

void FrameReader::Reset(int fd) {
  m_fd = fd;
  m_buf.clear();
  m_at = 0;
  m_broken = false;
}

// One poll, then non-blocking recv until the socket is empty; a negative timeout means no wait.
int FrameReader::Pump(int timeoutMs) {
  if (m_fd < 0) return -1;
  pollfd p{m_fd, POLLIN, 0};
  int rc = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  int total = 0;
  for (;;) {
    std::uint8_t chunk[16384];
    ssize_t r = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (r > 0) {
      m_buf.insert(m_buf.end(), chunk, chunk + r);
      total += static_cast<int>(r);
      continue;
    }
    // A close after data returns the count so those bytes are kept; the next call reports -1.
    if (r == 0) return total > 0 ? total : -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
    return total > 0 ? total : -1;
  }
}

// A frame is 5 header bytes (0x01, a big-endian length, two check bytes) and then the payload, so
// length 3 takes 8 bytes. A bad start byte sets Broken for good: m_at does not move, so no later
// frame is returned.
std::optional<Frame_> FrameReader::Next() {
  std::size_t left = m_buf.size() - m_at;
  if (left < 5) return std::nullopt;
  const std::uint8_t* h = m_buf.data() + m_at;
  if (h[0] != 0x01) {
    m_broken = true;
    return std::nullopt;
  }
  std::size_t len = static_cast<std::size_t>(h[1] << 8 | h[2]);
  if (left < 5 + len) return std::nullopt;
  Frame_ f;
  f.payload.assign(h + 5, h + 5 + len);
  f.raw.assign(h, h + 5 + len);
  f.type = len > 0 ? f.payload[0] : 0;
  // The check bytes are recomputed by framing the payload again and comparing bytes 3 and 4.
  Bytes check = dralo_test::Frame(f.payload);
  f.crcOk = check[3] == h[3] && check[4] == h[4];
  m_at += 5 + len;
  // Consumed bytes are dropped only past 64 KiB, so the erase does not run on every frame.
  if (m_at > 65536) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_at));
    m_at = 0;
  }
  return f;
}

bool LoadClient::Connect(int port, int timeoutMs) {
  bool ok = m_client.Connect(port, timeoutMs);
  // After a failed connect the reader holds -1, so Pump returns -1.
  m_reader.Reset(ok ? m_client.Fd() : -1);
  return ok;
}

void LoadClient::Close() {
  m_client.Close();
  m_reader.Reset(-1);
}

void LoadClient::Reset() {
  m_client.Reset();
  m_reader.Reset(-1);
}

void LoadClient::ShutdownWrite() { m_client.ShutdownWrite(); }

RoundTrip Exchange(LoadClient& client, const Bytes& payload, int timeoutMs,
                   const std::function<void(const Frame_&)>& onFrame) {
  // Every usage reply has type 8; when the payload is itself a usage request, two replies are
  // awaited.
  int awaited = 1 + (payload == UsageRequest() ? 1 : 0);
  Bytes frames = dralo_test::Frame(payload);
  Bytes request = dralo_test::Frame(UsageRequest());
  frames.insert(frames.end(), request.begin(), request.end());
  if (!client.Send(frames)) return RoundTrip::kClosed;
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    while (auto f = client.Next()) {
      onFrame(*f);
      if (f->type == 8 && --awaited == 0) return RoundTrip::kOk;
    }
    if (client.Broken()) return RoundTrip::kClosed;
    std::int64_t left = deadline - NowMs();
    if (left <= 0) return RoundTrip::kTimeout;
    // Waiting in slices of at most 50 ms rechecks the deadline; on a close, frames already
    // buffered are still handed over.
    if (client.Pump(static_cast<int>(left < 50 ? left : 50)) < 0) {
      while (auto f = client.Next()) onFrame(*f);
      return RoundTrip::kClosed;
    }
  }
}

// Layout: type, input count n, n 8-byte records (state byte, then a counter at offset 2), output
// count m, m state bytes, 8-byte time; n = m = 8 needs exactly 83 bytes.
std::optional<Expansion> DecodeExpansion(const Frame_& f) {
  const Bytes& p = f.payload;
  if (f.type != 2 || p.size() < 2) return std::nullopt;
  Expansion e;
  e.inputs = p[1];
  std::size_t outAt = 2 + static_cast<std::size_t>(e.inputs) * 8;
  if (e.inputs > 8 || p.size() <= outAt) return std::nullopt;
  e.outputs = p[outAt];
  if (e.outputs > 8 || p.size() != outAt + 1 + static_cast<std::size_t>(e.outputs) + 8) {
    return std::nullopt;
  }
  for (int i = 0; i < e.inputs; ++i) {
    const std::uint8_t* rec = &p[2 + static_cast<std::size_t>(i) * 8];
    if (rec[0]) e.inputWord |= 1u << i;
    e.counters[i] = Be32(rec + 2);
  }
  for (int i = 0; i < e.outputs; ++i) {
    if (p[outAt + 1 + static_cast<std::size_t>(i)]) e.outputWord |= 1u << i;
  }
  e.millis = Be64(&p[p.size() - 8]);
  return e;
}

// Types 1 and 8 are checked by fixed size only; the time is the last 8 bytes in all three.
std::optional<std::int64_t> StatusTime(const Frame_& f) {
  switch (f.type) {
    case 1:
      if (f.payload.size() != 101) return std::nullopt;
      break;
    case 2:
      if (!DecodeExpansion(f)) return std::nullopt;
      break;
    case 8:
      if (f.payload.size() != 137) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return Be64(&f.payload[f.payload.size() - 8]);
}

void OrderChecker::Fail(const std::string& why) {
  // Only the first error is kept.
  if (m_error.empty()) m_error = why;
}

// Login results (type 125) carry no time and are only size-checked; since m_lastTime starts at 0,
// a first negative time fails.
void OrderChecker::Accept(const Frame_& f) {
  ++m_frames;
  if (!f.crcOk) return Fail("frame of type " + std::to_string(f.type) + " with a bad CRC");
  if (f.type == 125) {
    if (f.payload.size() != 2) Fail("login result of the wrong size");
    return;
  }
  auto time = StatusTime(f);
  if (!time) return Fail("unexpected frame of type " + std::to_string(f.type));
  if (*time < m_lastTime) {
    Fail("time went back from " + std::to_string(m_lastTime) + " to " + std::to_string(*time) +
         " (type " + std::to_string(f.type) + ")");
  }
  m_lastTime = *time;
  if (f.type == 1) {
    ++m_statuses;
    auto s = dralo_test::DecodeStatus(f);
    if (!s) return Fail("undecodable status");
    if (m_last1) {
      for (int i = 0; i < 8; ++i) {
        // Each of the first eight counters is compared with the previous type 1's.
        if (s->counters[i] < m_last1->counters[i]) {
          Fail("counter " + std::to_string(i) + " went back from " +
               std::to_string(m_last1->counters[i]) + " to " + std::to_string(s->counters[i]));
        }
      }
    }
    m_last1 = *s;
  } else if (f.type == 2) {
    ++m_statuses;
    m_last2 = DecodeExpansion(f);
  }
}

Bytes CloseOutput(int channel) {
  // Payload type 10, then the command byte and a big-endian channel.
  Bytes b{10, 1};
  Put16(b, channel);
  return b;
}

Bytes UsageRequest() { return Bytes{5, 0, 2}; }

Bytes Login(const std::string& name, const std::string& password) {
  // Each string is preceded by its length in one byte.
  Bytes b{126, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

Bytes RandomCommand(std::mt19937& rng, bool withPulses) {
  auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  // A channel mask and a state mask, one byte each (narrow layout) or two (wide).
  auto PutMaskPair = [&pick](Bytes& b, bool narrow) {
    for (int i = 0; i < 2; ++i) {
      if (narrow) {
        b.push_back(static_cast<std::uint8_t>(pick(0, 255)));
      } else {
        Put16(b, pick(0, 0xFFFF));
      }
    }
  };
  // Without pulses, draws of 3 and 4 loop and draw again, so the other kinds keep their relative
  // weights.
  for (;;) {
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2: {  // close, open, toggle one output
        Bytes b{10, static_cast<std::uint8_t>(pick(1, 3))};
        Put16(b, pick(1, 16));
        return b;
      }
      case 3: {  // pulse one output
        if (!withPulses) continue;
        Bytes b{10, 6};
        Put16(b, pick(1, 8));
        Put32(b, pick(1, 20));
        return b;
      }
      case 4: {  // pulse several, narrow or wide
        if (!withPulses) continue;
        Bytes b{10, 7};
        PutMaskPair(b, pick(0, 1) == 0);
        Put32(b, pick(1, 20));
        return b;
      }
      case 5:
      case 6: {  // set outputs, narrow or wide
        Bytes b{10, 10};
        PutMaskPair(b, pick(0, 1) == 0);
        return b;
      }
      case 7:
        return UsageRequest();
      case 8: {
        static const char* const kNames[] = {"krubo", "tolm", "vifel", "nobody"};
        std::string name = kNames[pick(0, 3)];
        return Login(name, pick(0, 3) == 0 ? "wrong" : name);
      }
      default:
        return Login("", pick(0, 1) == 0 ? "a3J1Ym86a3J1Ym8=" : "dG9sbTp0b2xt");
    }
  }
}

}  // namespace reliability
