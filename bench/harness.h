// Helpers of dralo-bench: clocks and statistics, descriptor limits, free ports, /proc readings,
// frames, blocking loopback sockets with deadlines, and a pool of poll-driven test clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Sizes of the frames the devices send: 101- and 11-byte payloads in a 5-byte envelope.
constexpr int kStatusFrameBytes = 106;
constexpr int kExpansionFrameBytes = 16;
constexpr int kUsageFrameBytes = 142;
constexpr int kUsageRequestBytes = 8;
constexpr int kWritableWaitMs = 15;  // the send path's bound, mirrored by the baselines
constexpr std::size_t kSmallStackBytes = 256 * 1024;  // stacks of the baselines' threads

// --- Time and statistics ----------------------------------------------------------------------

std::int64_t NowNs();  // monotonic
void SleepMs(int ms);
double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);  // nearest rank, p in 0..100; 0 when empty

// --- Process ----------------------------------------------------------------------------------

// Raises the soft descriptor limit to the hard one; returns the soft limit in force afterwards.
long RaiseDescriptorLimit();
long DescriptorLimit();

// Memory and thread figures of a process (0 = this one) from /proc/<pid>/status.
struct ProcStatus {
  bool ok = false;
  long long rssKiB = 0;   // VmRSS
  long long hwmKiB = 0;   // VmHWM, the peak of VmRSS
  long long sizeKiB = 0;  // VmSize
  int threads = 0;
};
ProcStatus ReadProcStatus(int pid);

// User + system CPU time of this process in microseconds.
std::int64_t ProcessCpuUs();

// A joinable thread with a small stack, like the library's own threads; the baselines use it
// so that their memory figures compare like with like.
class CSmallThread {
 public:
  CSmallThread() = default;
  ~CSmallThread() { Join(); }
  CSmallThread(const CSmallThread&) = delete;
  CSmallThread& operator=(const CSmallThread&) = delete;
  bool Start(std::function<void()> body);  // false if the thread cannot be created
  void Join();

 private:
  unsigned long m_handle = 0;
  bool m_started = false;
};

// --- Ports and sockets (127.0.0.1 only) -------------------------------------------------------

// A base port whose next `count` ports are free right now, checked by binding each one. Drawn
// below the kernel's ephemeral range, so that outgoing connections of other programs do not
// take them meanwhile. -1 if none was found.
int FreePortRange(int count);

// Blocking connect with retries until the deadline; the descriptor (close-on-exec) or -1.
int ConnectLoopback(int port, int timeoutMs);
// A listening socket on a port the kernel picks; the descriptor, or -1. `port` receives it.
int ListenLoopback(int* port);
// Accepts one client within the time; the descriptor (close-on-exec) or -1.
int AcceptWithin(int listenFd, int timeoutMs);
bool SetNonBlocking(int fd, bool on);
void SetNoDelay(int fd);
// Waits for `events` on one descriptor: 1 ready, 0 timed out, -1 failed.
int PollOne(int fd, short events, int timeoutMs);
bool SendAll(int fd, const void* data, std::size_t n, int timeoutMs);
bool RecvExact(int fd, void* buffer, std::size_t n, int timeoutMs);

// --- Frames -----------------------------------------------------------------------------------

std::uint16_t Crc16(const std::uint8_t* data, std::size_t n);  // CRC-16/ARC, start value 0
// Sync byte, big-endian length, big-endian CRC of the payload, payload.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload);
// A type-1 + type-2 pair shaped like a device's status (106 + 16 bytes), with `outputs`.
void BuildStatusPair(std::uint32_t outputs, std::vector<std::uint8_t>* status,
                     std::vector<std::uint8_t>* expansion);
// The usage request (type 5, code 2) and a 142-byte type-8 reply.
std::vector<std::uint8_t> UsageRequestFrame();
std::vector<std::uint8_t> UsageReplyFrame();

// Splits a byte stream into frames and counts type-1-then-type-2 pairs.
class CFrameCounter {
 public:
  // Returns the number of pairs completed by these bytes.
  int Feed(const std::uint8_t* data, std::size_t n);
  bool Broken() const { return m_broken; }
  std::uint64_t Bytes() const { return m_bytes; }

 private:
  std::uint8_t m_header[5] = {};
  int m_headerFill = 0;
  int m_remaining = 0;  // payload bytes still to come
  int m_type = -1;
  bool m_sawStatus = false;
  bool m_broken = false;
  std::uint64_t m_bytes = 0;
};

// --- Clients ----------------------------------------------------------------------------------

// Connected test clients drained by a few reader threads, each polling its share of the
// descriptors, so that no client's socket ever fills. Counts status pairs and stamps the moment
// the pool's total reaches an armed target (the last client having both frames).
class CClientPool {
 public:
  CClientPool() = default;
  ~CClientPool();
  CClientPool(const CClientPool&) = delete;
  CClientPool& operator=(const CClientPool&) = delete;

  // Opens `count` more connections to `port` (before Start). False when one fails.
  bool Connect(int port, int count, int timeoutMs);
  void Adopt(int fd);  // an already connected client (before Start)
  bool Start(int readers);
  void Stop();      // joins the readers
  void CloseAll();  // stops and closes every client
  std::size_t Size() const { return m_fds.size(); }

  void ArmTarget(std::int64_t pairs);
  // Waits until the pool has seen `pairs` pairs; the moment the armed target was reached, or -1.
  std::int64_t WaitPairs(std::int64_t pairs, int timeoutMs);
  std::int64_t Pairs() const { return m_pairs.load(); }
  int BrokenStreams() const { return m_broken.load(); }
  int ClosedStreams() const { return m_closed.load(); }

 private:
  void ReaderLoop(std::size_t first, std::size_t stride);

  std::vector<int> m_fds;
  std::vector<CFrameCounter> m_counters;
  std::vector<std::thread> m_readers;
  std::atomic<bool> m_stop{false};
  std::atomic<std::int64_t> m_pairs{0};
  std::atomic<std::int64_t> m_target{-1};
  std::atomic<std::int64_t> m_reachedNs{-1};
  std::atomic<int> m_broken{0};
  std::atomic<int> m_closed{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// --- Working folder and console ---------------------------------------------------------------

// Creates a fresh temporary folder and makes it the working directory; removes it at the end.
class CScratchFolder {
 public:
  CScratchFolder();
  ~CScratchFolder();
  bool Ok() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_old;
};

// The descriptor that was standard output when the program started: results go there, while
// descriptor 1 itself points to /dev/null so the library's console notices cost no terminal.
int ResultFd();
void SilenceStdout();

}  // namespace bench
