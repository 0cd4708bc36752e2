// Fan-out of one output change to K clients of one device, against the same sends done in a
// bare loop; and the same fan-out with the logs folder present.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DraloSimulator.h"
#include "cases.h"
#include "child.h"
#include "harness.h"

namespace bench {

namespace {

constexpr int kWaitGreetingsMs = 60000;
constexpr int kWaitRoundMs = 10000;
constexpr int kWarmUpRounds = 5;

struct Samples {
  std::vector<double> perClientUs;  // duration of the sending call / K
  std::vector<double> lastUs;       // until the last client has both frames
  bool failed = false;
};

// Waits until every client has both frames of the round that started at t0 (its sending loop
// ended at t1) and records the per-client and last-client figures.
bool FinishRound(CClientPool* pool, std::int64_t target, int k, std::int64_t t0, std::int64_t t1,
                 Samples* s) {
  std::int64_t done = pool->WaitPairs(target, kWaitRoundMs);
  if (done < 0 || pool->BrokenStreams() != 0) return false;
  if (s != nullptr) {
    s->perClientUs.push_back(static_cast<double>(t1 - t0) / 1000.0 / k);
    s->lastUs.push_back(static_cast<double>(done - t0) / 1000.0);
  }
  return true;
}

// One device with K greeted clients, drained by one reader thread.
class CLibrarySide {
 public:
  bool SetUp(int k) {
    m_k = k;
    SetPacing(0, 0);
    int base = StartLibraryDevices(1, 10000);
    if (base < 0) return false;
    if (!m_pool.Connect(base, k, 5000) || !m_pool.Start(1)) return false;
    if (m_pool.WaitPairs(k, kWaitGreetingsMs) < 0) return false;
    std::int64_t deadline = NowNs() + 10000000000LL;
    while (GetConnectionCount(0) != k && NowNs() < deadline) SleepMs(1);
    return GetConnectionCount(0) == k;
  }
  void TearDown() {
    StopServer();
    m_pool.CloseAll();
  }
  bool Round(Samples* s) {
    m_state ^= 1;
    std::int64_t target = m_pool.Pairs() + m_k;
    m_pool.ArmTarget(target);
    std::int64_t t0 = NowNs();
    SetOutputs(0, 1, m_state);
    std::int64_t t1 = NowNs();
    return FinishRound(&m_pool, target, m_k, t0, t1, s);
  }

 private:
  CClientPool m_pool;
  int m_k = 0;
  int m_state = 0;
};

// K loopback TCP pairs; the server ends get the frames in a plain loop.
class CBareSide {
 public:
  ~CBareSide() { TearDown(); }
  bool SetUp(int k) {
    m_k = k;
    int port = 0;
    int listenFd = ListenLoopback(&port);
    if (listenFd < 0) return false;
    bool ok = true;
    for (int i = 0; i < k && ok; ++i) {
      int c = ConnectLoopback(port, 5000);
      int s = c >= 0 ? AcceptWithin(listenFd, 5000) : -1;
      if (c < 0 || s < 0) {
        if (c >= 0) close(c);
        ok = false;
        break;
      }
      SetNonBlocking(s, true);  // as the library's sockets are
      m_serverFds.push_back(s);
      m_pool.Adopt(c);
    }
    close(listenFd);
    return ok && m_pool.Start(1);
  }
  void TearDown() {
    m_pool.CloseAll();
    for (int fd : m_serverFds) close(fd);
    m_serverFds.clear();
  }
  bool Round(Samples* s) {
    m_state ^= 1u;
    std::int64_t target = m_pool.Pairs() + m_k;
    m_pool.ArmTarget(target);
    std::int64_t t0 = NowNs();
    std::vector<std::uint8_t> status;
    std::vector<std::uint8_t> expansion;
    BuildStatusPair(m_state, &status, &expansion);
    for (int fd : m_serverFds) {
      if (PollOne(fd, POLLOUT, kWritableWaitMs) == 1) {
        (void)send(fd, status.data(), status.size(), MSG_NOSIGNAL);
      }
      if (PollOne(fd, POLLOUT, kWritableWaitMs) == 1) {
        (void)send(fd, expansion.data(), expansion.size(), MSG_NOSIGNAL);
      }
    }
    std::int64_t t1 = NowNs();
    return FinishRound(&m_pool, target, m_k, t0, t1, s);
  }

 private:
  CClientPool m_pool;
  std::vector<int> m_serverFds;
  int m_k = 0;
  std::uint32_t m_state = 0;
};

int Reps(const Options& o, int k) {
  if (o.quick) return k <= 1 ? 200 : k <= 10 ? 100 : 40;
  return k <= 1 ? 1000 : k <= 10 ? 500 : k <= 100 ? 200 : 60;
}

void AddFanOutFigures(CReport* report, int k, const Samples& lib, const Samples& bare) {
  const bool targeted = k >= 100;
  std::string prefix = "fanout_k" + std::to_string(k);
  Figure median{prefix + "_per_client_median", "us", Median(lib.perClientUs),
                Median(bare.perClientUs)};
  if (targeted) {
    median.target = 1.3;
    median.kind = TargetKind::kMaxRatio;
  }
  report->Add(median);
  report->Add(Figure{prefix + "_per_client_p99", "us", Percentile(lib.perClientUs, 99),
                     Percentile(bare.perClientUs, 99)});
  report->Add(Figure{prefix + "_last_client_median", "us", Median(lib.lastUs), Median(bare.lastUs)});
}

}  // namespace

void RunFanOut(const Options& options, CReport* report) {
  std::vector<int> ks = {1, 10, 100};
  if (!options.quick) ks.push_back(1000);
  for (int k : ks) {
    Progress("fan-out: K = %d", k);
    CLibrarySide lib;
    CBareSide bare;
    if (!lib.SetUp(k) || !bare.SetUp(k)) {
      lib.TearDown();
      report->Fail("fanout_k" + std::to_string(k), "set-up failed (connect or greeting)");
      continue;
    }
    Samples libSamples;
    Samples bareSamples;
    bool ok = true;
    for (int i = 0; i < kWarmUpRounds && ok; ++i) ok = lib.Round(nullptr) && bare.Round(nullptr);
    // Interleaved, so that a busy moment of the machine hits both sides alike, and in turns
    // first, so that neither always runs right after the other.
    int reps = Reps(options, k);
    for (int i = 0; i < reps && ok; ++i) {
      if (i % 2 == 0) {
        ok = lib.Round(&libSamples) && bare.Round(&bareSamples);
      } else {
        ok = bare.Round(&bareSamples) && lib.Round(&libSamples);
      }
    }
    lib.TearDown();
    bare.TearDown();
    if (!ok) {
      report->Fail("fanout_k" + std::to_string(k), "a round did not reach every client in time");
      continue;
    }
    AddFanOutFigures(report, k, libSamples, bareSamples);
  }
}

// --- With logs --------------------------------------------------------------------------------

namespace {

constexpr char kLogsOn[] = "logs";
constexpr char kLogsOff[] = "logs.off";

// The floor of one dump: what appending its lines to a file costs with the same calls (folder
// test, size query, open for append, time-stamped lines, close, console echo of the lines).
// `linesPerOpen` lines share one open/append/close; 1 is the cost of writing line by line.
double BareDumpUs(int lines, int linesPerOpen, int reps) {
  mkdir("bare-logs", 0755);
  const char* path = "bare-logs/dump.log";
  char line[80];
  std::memset(line, 'x', 66);
  line[66] = '\0';
  std::vector<double> samples;
  for (int r = 0; r < reps; ++r) {
    long long size = 0;
    std::int64_t t0 = NowNs();
    for (int first = 0; first < lines; first += linesPerOpen) {
      struct stat st;
      bool folder = stat("bare-logs", &st) == 0 && S_ISDIR(st.st_mode);
      size = stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
      std::FILE* f = folder ? std::fopen(path, "ab") : nullptr;
      std::string echo;
      for (int i = first; i < first + linesPerOpen && i < lines && f != nullptr; ++i) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm lt;
        localtime_r(&ts.tv_sec, &lt);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", lt.tm_hour, lt.tm_min,
                      lt.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
        const char* text = i + 1 == lines ? "" : line;  // a dump ends with an empty line
        std::fprintf(f, "%s   %s\r\n", stamp, text);
        echo += text;
        echo += '\n';
      }
      if (f != nullptr) std::fclose(f);
      std::fwrite(echo.data(), 1, echo.size(), stdout);
      std::fflush(stdout);
    }
    samples.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    if (size > (1 << 20)) std::remove(path);  // keep the file small, as rotation would
  }
  return Median(samples);
}

}  // namespace

void RunFanOutWithLogs(const Options& options, CReport* report) {
  // A status frame is 7 dump lines and the closing line; the expansion frame 1 and the closing.
  int dumpReps = options.quick ? 300 : 2000;
  double bareDumps = BareDumpUs(8, 8, dumpReps) + BareDumpUs(2, 2, dumpReps);
  double lineByLine = BareDumpUs(8, 1, dumpReps) + BareDumpUs(2, 1, dumpReps);
  report->Add(Figure{"log_dumps_bare_per_client", "us", bareDumps, std::nullopt,
                     std::nullopt, TargetKind::kNone, std::nullopt,
                     "two dumps (8 + 2 lines), each one open/append/close, no library"});
  report->Add(Figure{"log_dumps_bare_line_by_line_per_client", "us", lineByLine, bareDumps,
                     std::nullopt, TargetKind::kNone, std::nullopt,
                     "the same 10 lines, each its own open/append/close; baseline: one per dump"});

  std::vector<int> ks = {100};
  if (!options.quick) ks.push_back(1000);
  for (int k : ks) {
    Progress("fan-out with logs: K = %d", k);
    std::string name = "fanout_logs_k" + std::to_string(k);
    // Connections are set up with the folder present, as they would be in use.
    if (mkdir(kLogsOn, 0755) != 0) {
      report->Fail(name, "cannot create the logs folder");
      continue;
    }
    CLibrarySide lib;
    bool ok = lib.SetUp(k);
    Samples on;
    Samples off;
    int reps = options.quick ? 20 : (k <= 100 ? 100 : 30);
    for (int i = 0; i < kWarmUpRounds && ok; ++i) ok = lib.Round(nullptr);
    // Logging switches with the folder's presence from the next line on, so the same clients
    // are measured both ways, round after round.
    for (int i = 0; i < reps && ok; ++i) {
      ok = lib.Round(&on) && rename(kLogsOn, kLogsOff) == 0;
      ok = ok && lib.Round(&off) && rename(kLogsOff, kLogsOn) == 0;
    }
    lib.TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(kLogsOn, ignored);
    std::filesystem::remove_all(kLogsOff, ignored);
    if (!ok) {
      report->Fail(name, "set-up or a round failed");
      continue;
    }
    double onMedian = Median(on.perClientUs);
    double offMedian = Median(off.perClientUs);
    Figure f{name + "_per_client_median", "us", onMedian, offMedian, 6.0, TargetKind::kMaxRatio,
             std::nullopt, "baseline: the same clients with logs off, rounds interleaved"};
    report->Add(f);
    report->Add(Figure{name + "_dump_cost_per_client", "us", onMedian - offMedian, bareDumps,
                       std::nullopt, TargetKind::kNone, std::nullopt,
                       "logs on minus logs off; baseline: the same two dumps without the library"});
    report->Add(Figure{name + "_last_client_median", "us", Median(on.lastUs), Median(off.lastUs)});
  }
}

}  // namespace bench
