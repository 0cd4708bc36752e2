/*
 * Supplies the benchmark's low-level pieces: monotonic time and nearest-rank percentiles,
 * descriptor limits and /proc readings, loopback TCP sockets bounded by deadlines, framing of
 * device-shaped payloads, and a pool of test clients read by epoll threads. Frames built by Frame
 * and BuildStatusPair travel over loopback sockets, and each pool client's bytes go to its own
 * CFrameCounter. Completed pair counts are summed into shared atomics, and a condition variable
 * wakes WaitPairs. Clients must be added before Start, ArmTarget should precede the traffic it
 * times, and CloseAll stops the readers before closing descriptors.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace bench {

// --- Time and statistics ----------------------------------------------------------------------

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened to 64 bits before scaling, so the product cannot overflow a 32-bit time_t
  // value.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  // Splits the milliseconds into seconds and nanoseconds; 1500 gives {1, 500000000}.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into ts, so after a signal the loop sleeps only
  // what is left, not the full span again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Takes the vector by value because Percentile sorts it, leaving the caller's copy untouched.
double Median(std::vector<double> v) { return Percentile(std::move(v), 50.0); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // Nearest rank, 1-based: with 10 values and p = 90 the rank is 9, giving index 8; p = 0 gives
  // rank 0, which maps to index 0.
  double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
  // The clamp covers p above 100; p = 150 with 10 values would otherwise index 14.
  return v[std::min(index, v.size() - 1)];
}

// --- Process ----------------------------------------------------------------------------------

long RaiseDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    // The result of setrlimit is not checked; the value re-read below shows what is actually in
    // force.
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return DescriptorLimit();
}

long DescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // An unlimited soft limit is reported as 2^30 so callers always get a finite count.
  if (rl.rlim_cur == RLIM_INFINITY) return 1L << 30;
  return static_cast<long>(rl.rlim_cur);
}

ProcStatus ReadProcStatus(int pid) {
  ProcStatus st;
  char path[64];
  // pid 0 selects the calling process through /proc/self.
  if (pid == 0) {
    std::snprintf(path, sizeof path, "/proc/self/status");
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  }
  std::FILE* f = std::fopen(path, "r");
  // An unreadable file, for example of a process that has exited, yields the defaults with ok
  // false.
  if (f == nullptr) return st;
  char line[256];
  int found = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long long value = 0;
    if (std::sscanf(line, "VmRSS: %lld", &value) == 1) {
      st.rssKiB = value;
      ++found;
    } else if (std::sscanf(line, "VmHWM: %lld", &value) == 1) {
      st.hwmKiB = value;
      ++found;
    } else if (std::sscanf(line, "VmSize: %lld", &value) == 1) {
      st.sizeKiB = value;
      ++found;
    } else if (std::sscanf(line, "Threads: %lld", &value) == 1) {
      st.threads = static_cast<int>(value);
      ++found;
    }
  }
  std::fclose(f);
  // ok needs four matching lines; fields parsed before a shortfall keep their values even when ok
  // is false.
  st.ok = found == 4;
  return st;
}

std::int64_t ProcessCpuUs() {
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  auto us = [](const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

namespace {
void* SmallThreadEntry(void* arg) {
  // The thread owns the heap copy of the body and frees it when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

bool CSmallThread::Start(std::function<void()> body) {
  // The handle is kept as unsigned long so the header needs no pthread types; the assert
  // guarantees the cast loses nothing.
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t does not fit");
  if (m_started) return false;
  // The body must outlive this call, so it goes on the heap; ownership passes to the thread only
  // if creation succeeds, otherwise it is deleted below.
  auto* heapBody = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, SmallThreadEntry, heapBody);
  // The attributes can be destroyed once pthread_create returns; the new thread does not depend on
  // them.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapBody;
    return false;
  }
  m_handle = static_cast<unsigned long>(thread);
  m_started = true;
  return true;
}

void CSmallThread::Join() {
  if (!m_started) return;
  pthread_join(static_cast<pthread_t>(m_handle), nullptr);
  // Clearing the flag lets Start run again and makes the destructor's Join a no-op.
  m_started = false;
}

// --- Ports and sockets ------------------------------------------------------------------------

namespace {
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int FirstEphemeralPort() {
  int low = 32768;
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (f != nullptr) {
    int lo = 0;
    int hi = 0;
    // Keeps the default 32768 when the file is unreadable or its lower bound is 2000 or less.
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 2000) low = lo;
    std::fclose(f);
  }
  return low;
}
}  // namespace

int FreePortRange(int count) {
  if (count < 1) count = 1;
  // top keeps a whole range below the ephemeral ports: with low 32768 and count 4, top is 32764,
  // so bases go up to 32763 and ports up to 32766.
  int top = FirstEphemeralPort() - count;
  constexpr int kLowest = 10000;
  // When the ephemeral range starts too low to leave room above 10000, bases are drawn below 60000
  // instead.
  if (top <= kLowest) top = 60000 - count;
  // Seeding with time and pid makes concurrent runs likely to pick different bases.
  std::mt19937 rng(static_cast<unsigned>(NowNs() ^ getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = kLowest + static_cast<int>(rng() % static_cast<unsigned>(top - kLowest));
    bool free = true;
    // Each port is probed by binding a fresh socket and closing it at once; the scan stops at the
    // first busy port and the next attempt draws a new base.
    for (int i = 0; i < count && free; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      sockaddr_in a = LoopbackAddress(base + i);
      free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
    }
    if (free) return base;
  }
  return -1;
}

int ConnectLoopback(int port, int timeoutMs) {
  std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  // The attempt cap is only a backstop; the deadline normally ends the loop.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(port);
    // A new socket is made for every try, because a socket whose connect failed is not reused.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    // The deadline is checked after the first try, so a timeout of 0 still attempts once.
    if (NowNs() >= deadline) return -1;
    SleepMs(2);
  }
  return -1;
}

int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose; getsockname then reads back the chosen port.
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int AcceptWithin(int listenFd, int timeoutMs) {
  // Polling first keeps accept from blocking past the timeout; accept4 can still fail and return
  // -1.
  if (PollOne(listenFd, POLLIN, timeoutMs) != 1) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd pfd{fd, events, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL means the descriptor is not open; POLLERR or POLLHUP count as ready so the following
  // send or recv reports the error.
  return (pfd.revents & POLLNVAL) ? -1 : 1;
}

namespace {
int MsLeft(std::int64_t deadline) {
  // Integer division truncates: 0.9 ms left becomes 0, which makes poll return at once; the cap
  // keeps the value within int.
  std::int64_t left = (deadline - NowNs()) / 1000000;
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
}
}  // namespace

bool SendAll(int fd, const void* data, std::size_t n, int timeoutMs) {
  std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps even a
    // blocking descriptor from waiting here, so all waiting happens in PollOne under the deadline.
    ssize_t r = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // On failure the bytes already sent stay sent; the caller cannot tell how many.
    if (PollOne(fd, POLLOUT, MsLeft(deadline)) != 1) return false;
  }
  return true;
}

bool RecvExact(int fd, void* buffer, std::size_t n, int timeoutMs) {
  std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // Zero means the peer closed before n bytes arrived.
    if (r == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (PollOne(fd, POLLIN, MsLeft(deadline)) != 1) return false;
  }
  return true;
}

// --- Frames -----------------------------------------------------------------------------------

std::uint16_t Crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Processes each byte low bit first, shifting right; empty input returns 0.
    crc = static_cast<std::uint16_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f;
  // Five header bytes precede the payload.
  f.reserve(payload.size() + 5);
  std::uint16_t crc = Crc16(payload.data(), payload.size());
  f.push_back(0x01);
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

namespace {
void PutTime(std::vector<std::uint8_t>* p) {
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // Milliseconds since the epoch, written as eight bytes with the high byte first.
  for (int shift = 56; shift >= 0; shift -= 8) {
    p->push_back(static_cast<std::uint8_t>((ms >> shift) & 0xFF));
  }
}
}  // namespace

void BuildStatusPair(std::uint32_t outputs, std::vector<std::uint8_t>* status,
                     std::vector<std::uint8_t>* expansion) {
  static const char kModel[] = "vx925 3.4.1113.1200";
  std::vector<std::uint8_t> p;
  // 1 type + 1 length + 19 text + 64 record bytes + 8 outputs + 8 time bytes = 101.
  p.reserve(101);
  p.push_back(0x01);
  // The length byte matches the 19 characters copied; the terminating NUL is left out.
  p.push_back(19);
  p.insert(p.end(), kModel, kModel + 19);
  for (int i = 0; i < 8; ++i) {
    std::uint8_t record[8] = {};
    p.insert(p.end(), record, record + 8);
  }
  // Only the low 8 bits are used, one byte each: outputs 5 gives 1,0,1,0,0,0,0,0.
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>((outputs >> i) & 1u));
  PutTime(&p);
  *status = Frame(p);
  // 3 bytes plus 8 time bytes make an 11-byte payload, hence the 16-byte frame.
  std::vector<std::uint8_t> q = {0x02, 0x00, 0x00};
  PutTime(&q);
  *expansion = Frame(q);
}

std::vector<std::uint8_t> UsageRequestFrame() {
  return {0x01, 0x00, 0x03, 0xC0, 0x91, 0x05, 0x00, 0x02};
}

std::vector<std::uint8_t> UsageReplyFrame() {
  // PutTime appends after these 129 bytes, giving 137, and framing adds 5 for kUsageFrameBytes
  // 142.
  std::vector<std::uint8_t> p(129, 0);
  p[0] = 0x08;
  PutTime(&p);
  return Frame(p);
}

int CFrameCounter::Feed(const std::uint8_t* data, std::size_t n) {
  m_bytes += n;
  int pairs = 0;
  std::size_t i = 0;
  // Once broken, no more bytes are parsed, though m_bytes still counts them.
  while (i < n && !m_broken) {
    if (m_remaining == 0) {
      std::uint8_t b = data[i++];
      // The first header byte must be 0x01; anything else breaks the stream for good.
      if (m_headerFill == 0 && b != 0x01) {
        m_broken = true;
        break;
      }
      m_header[m_headerFill++] = b;
      if (m_headerFill == 5) {
        // The big-endian length comes from header bytes 1 and 2; the CRC bytes are stored but
        // never checked.
        m_remaining = (m_header[1] << 8) | m_header[2];
        m_type = -1;
        // A zero-length frame has no type byte to read, so it is treated as broken.
        if (m_remaining == 0) m_broken = true;
      }
      continue;
    }
    if (m_type < 0) m_type = data[i];
    // Headers and payloads may span Feed calls; the state fields carry the position across them.
    std::size_t take = std::min<std::size_t>(n - i, static_cast<std::size_t>(m_remaining));
    i += take;
    m_remaining -= static_cast<int>(take);
    if (m_remaining == 0) {
      m_headerFill = 0;
      // A pair completes when a type-2 frame ends after a type-1; in 1,1,2 that is one pair, and a
      // lone 2 counts none.
      if (m_type == 1) {
        m_sawStatus = true;
      } else if (m_type == 2 && m_sawStatus) {
        m_sawStatus = false;
        ++pairs;
      }
    }
  }
  return pairs;
}

// --- Clients ----------------------------------------------------------------------------------

CClientPool::~CClientPool() { CloseAll(); }

bool CClientPool::Connect(int port, int count, int timeoutMs) {
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(port, timeoutMs);
    // Connections opened before a failure stay in the pool.
    if (fd < 0) return false;
    Adopt(fd);
  }
  return true;
}

void CClientPool::Adopt(int fd) {
  SetNonBlocking(fd, true);
  m_fds.push_back(fd);
  // Counters are indexed in step with m_fds, which is how a reader finds a descriptor's counter.
  m_counters.emplace_back();
}

bool CClientPool::Start(int readers) {
  if (!m_readers.empty()) return false;
  m_stop.store(false);
  // Reader r takes descriptors r, r+n, r+2n…; with 3 readers and 8 clients, reader 0 gets 0, 3 and
  // 6.
  std::size_t n = static_cast<std::size_t>(std::max(1, readers));
  for (std::size_t r = 0; r < n; ++r) {
    // Readers index m_fds without a lock, so Connect and Adopt must not run while they are active.
    m_readers.emplace_back([this, r, n] { ReaderLoop(r, n); });
  }
  return true;
}

void CClientPool::Stop() {
  m_stop.store(true);
  // Each reader sees the flag within one 20 ms epoll_wait timeout.
  for (std::thread& t : m_readers) t.join();
  m_readers.clear();
}

void CClientPool::CloseAll() {
  // Readers are joined first so none touches a descriptor while it is closed.
  Stop();
  for (int fd : m_fds) close(fd);
  m_fds.clear();
  m_counters.clear();
  m_pairs.store(0);
  m_target.store(-1);
  m_reachedNs.store(-1);
  m_broken.store(0);
  m_closed.store(0);
}

void CClientPool::ArmTarget(std::int64_t pairs) {
  // The stamp is cleared before the target is published, so a reader that sees the new target
  // cannot keep an old stamp.
  m_reachedNs.store(-1);
  m_target.store(pairs);
}

std::int64_t CClientPool::WaitPairs(std::int64_t pairs, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Readers notify while holding m_mutex after raising m_pairs, so a rise cannot slip between this
  // check and the wait.
  bool ok = m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return m_pairs.load() >= pairs; });
  if (!ok) return -1;
  std::int64_t at = m_reachedNs.load();
  // Without an armed, stamped target the current time is returned instead.
  return at >= 0 ? at : NowNs();
}

void CClientPool::ReaderLoop(std::size_t first, std::size_t stride) {
  // epoll rather than poll: a poll over thousands of descriptors registers with every one of
  // them again on each wake-up, and on two cores that cost lands on the server being measured.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  // Registration happens once; descriptors added later are never watched.
  for (std::size_t i = first; i < m_fds.size(); i += stride) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, m_fds[i], &ev);
  }
  epoll_event events[256];
  std::uint8_t buffer[16384];
  // A reader lives at most this long even if nobody stops it.
  const std::int64_t giveUp = NowNs() + 3600LL * 1000000000;
  while (!m_stop.load() && NowNs() < giveUp) {
    int rc = epoll_wait(ep, events, 256, 20);
    if (rc <= 0) continue;
    std::int64_t completed = 0;
    for (int e = 0; e < rc; ++e) {
      std::size_t owner = static_cast<std::size_t>(events[e].data.u64);
      int fd = m_fds[owner];
      bool gone = false;
      // At most 64 reads of 16 KiB per event stop one busy client from starving the rest;
      // level-triggered epoll reports leftover data on the next wait.
      for (int reads = 0; reads < 64; ++reads) {
        ssize_t r = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r > 0) {
          bool wasBroken = m_counters[owner].Broken();
          completed += m_counters[owner].Feed(buffer, static_cast<std::size_t>(r));
          // Counts each stream once, when it first turns broken.
          if (!wasBroken && m_counters[owner].Broken()) m_broken.fetch_add(1);
          continue;
        }
        // EOF or a hard error ends the stream; EAGAIN only means it is drained for now.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
        break;
      }
      if (gone) {
        // The descriptor is only deregistered, so it stops waking the reader but stays open until
        // CloseAll.
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        m_closed.fetch_add(1);
      }
    }
    if (completed > 0) {
      // Counts are added once per wake-up, so the atomic and the mutex are touched once per batch.
      std::int64_t total = m_pairs.fetch_add(completed) + completed;
      std::int64_t target = m_target.load();
      if (target >= 0 && total >= target && m_reachedNs.load() < 0) m_reachedNs.store(NowNs());
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cv.notify_all();
    }
  }
  close(ep);
}

// --- Working folder and console ---------------------------------------------------------------

CScratchFolder::CScratchFolder() {
  char cwd[4096];
  // Remembered so the destructor can return to it; left empty if getcwd fails.
  if (getcwd(cwd, sizeof cwd) != nullptr) m_old = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/dralo-bench.XXXXXX";
  // mkdtemp needs a writable buffer ending in XXXXXX, which it overwrites with the new name.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return;
  m_path = buf.data();
  // If the folder cannot be entered it is removed and m_path cleared, so Ok() reports false.
  if (chdir(m_path.c_str()) != 0) {
    rmdir(m_path.c_str());
    m_path.clear();
  }
}

CScratchFolder::~CScratchFolder() {
  if (m_path.empty()) return;
  if (!m_old.empty() && chdir(m_old.c_str()) != 0) {
    // Nothing to do about it; the folder is removed by its absolute path either way.
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(m_path, ec);
}

namespace {
int g_resultFd = 1;
}

int ResultFd() { return g_resultFd; }

void SilenceStdout() {
  // Flushes pending output while descriptor 1 still reaches the real standard output.
  std::fflush(stdout);
  // The old output is kept at descriptor 3 or above and marked close-on-exec so child processes do
  // not inherit it.
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // On failure nothing is redirected and ResultFd stays 1.
  if (saved < 0 || devnull < 0) return;
  dup2(devnull, 1);
  close(devnull);
  g_resultFd = saved;
}

}  // namespace bench
