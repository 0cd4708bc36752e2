// Whole-process figures, taken from a server in a child process (library or bare baseline) with
// the clients in this one: idle CPU, memory per connection, and the 100 x 100 scale run.
#include <cstdlib>
#include <string>
#include <vector>

#include "cases.h"
#include "child.h"
#include "harness.h"

namespace bench {

namespace {

// Sends a command to the child and parses the number after the first space of its reply, so a
// reply such as "x 1234" gives 1234. Returns -1 when the command fails or the reply has no space.
// Text after the space that is not a number gives 0 from atoll, not -1.
std::int64_t ChildNumber(CServerChild* child, const std::string& command, int timeoutMs) {
  std::string reply;
  if (!child->Command(command, &reply, timeoutMs)) return -1;
  std::size_t space = reply.find(' ');
  if (space == std::string::npos) return -1;
  return std::atoll(reply.c_str() + space + 1);
}

// Results of one idle run. ok stays false unless both CPU readings and the process status were
// read.
struct IdleFigures {
  bool ok = false;
  double cpuPercent = 0;
  double rssMiB = 0;
  int threads = 0;
};

// Spawns a child, waits out its start-up, then takes two CPU readings `seconds` apart with
// wall-clock stamps around them. Memory and threads are read once, at the end. On failure `why` is
// set and ok stays false.
IdleFigures MeasureIdle(const std::string& mode, int devices, int seconds, std::string* why) {
  IdleFigures f;
  CServerChild child;
  if (!child.Spawn(mode, devices, why)) return f;
  SleepMs(1000);  // let start-up work finish
  std::int64_t c0 = ChildNumber(&child, "cpu", 5000);
  std::int64_t t0 = NowNs();
  SleepMs(seconds * 1000);
  std::int64_t c1 = ChildNumber(&child, "cpu", 5000);
  std::int64_t t1 = NowNs();
  ProcStatus st = ReadProcStatus(child.Pid());
  // The three readings are checked together after the sleep, so a failed first reading still costs
  // the full measuring time.
  if (c0 < 0 || c1 < 0 || !st.ok) {
    *why = "child did not answer";
    return f;
  }
  // CPU count per elapsed nanosecond, times 1000 and 100. A rise of 50000 over 10 s (1e10 ns)
  // gives 50000 * 1000 / 1e10 * 100 = 0.5, exactly the idle target.
  f.cpuPercent = static_cast<double>(c1 - c0) * 1000.0 / static_cast<double>(t1 - t0) * 100.0;
  f.rssMiB = static_cast<double>(st.rssKiB) / 1024.0;
  f.threads = st.threads;
  f.ok = true;
  return f;
}

}  // namespace

// Runs the library child and then the baseline child, each for the same time. The first failure
// records a failed case and returns, so no partial figures are added.
void RunIdle(const Options& options, CReport* report) {
  const int devices = 1000;
  const int seconds = options.quick ? 3 : 10;
  Progress("idle: %d devices, %d s per side", devices, seconds);
  std::string why;
  IdleFigures lib = MeasureIdle("lib", devices, seconds, &why);
  if (!lib.ok) {
    report->Fail("idle", "library child: " + why);
    return;
  }
  IdleFigures bare = MeasureIdle("bare", devices, seconds, &why);
  if (!bare.ok) {
    report->Fail("idle", "baseline child: " + why);
    return;
  }
  // Only the CPU figure has a target: an absolute maximum of 0.5 percent of a core. RSS and
  // threads are reported beside the baseline without a target.
  report->Add(Figure{"idle_cpu_1000_devices", "%core", lib.cpuPercent, bare.cpuPercent, 0.5,
                     TargetKind::kMaxValue, std::nullopt,
                     "user+system CPU of the server process over " + std::to_string(seconds) +
                         " s; baseline: 1000 listeners with an accepting thread each"});
  report->Add(Figure{"idle_rss_1000_devices", "MiB", lib.rssMiB, bare.rssMiB});
  report->Add(Figure{"idle_threads_1000_devices", "count", static_cast<double>(lib.threads),
                     static_cast<double>(bare.threads)});
}

namespace {

// Growth of resident and virtual size per connection, between a reading with no clients and one
// with every client connected.
struct MemoryFigures {
  bool ok = false;
  double rssPerConnKiB = 0;
  double vmPerConnKiB = 0;
};

// Warms the child up, reads its status, connects perDevice clients to each device, and waits until
// the child's own count shows all of them. It then reads the status again and divides the growth
// by the connection count.
MemoryFigures MeasureMemory(const std::string& mode, int devices, int perDevice,
                            std::string* why) {
  MemoryFigures f;
  CServerChild child;
  if (!child.Spawn(mode, devices, why)) return f;
  // One client per device first, and gone again before the first reading: what only the first
  // connection costs (a malloc arena for the accepting thread, code pages) is not counted.
  {
    CClientPool warmUp;
    bool warm = true;
    // Device d listens on BasePort() + d. The loop stops at the first connect that fails.
    for (int d = 0; d < devices && warm; ++d) warm = warmUp.Connect(child.BasePort() + d, 1, 5000);
    warm = warm && warmUp.Start(1) && warmUp.WaitPairs(devices, 30000) >= 0;
    warmUp.CloseAll();
    // A 30 s deadline in nanoseconds. If the child's count has not dropped to 0 by then, the wait
    // simply ends; the run does not fail here.
    std::int64_t deadline = NowNs() + 30000000000LL;
    while (warm && ChildNumber(&child, "conns", 5000) != 0 && NowNs() < deadline) SleepMs(20);
    if (!warm) {
      *why = "warm-up clients were not greeted";
      return f;
    }
  }
  SleepMs(300);
  ProcStatus before = ReadProcStatus(child.Pid());
  CClientPool pool;
  const int total = devices * perDevice;
  // A failed "before" reading stops the run before any client connects.
  bool ok = before.ok;
  for (int d = 0; d < devices && ok; ++d) ok = pool.Connect(child.BasePort() + d, perDevice, 5000);
  ok = ok && pool.Start(2) && pool.WaitPairs(total, 60000) >= 0;
  std::int64_t deadline = NowNs() + 30000000000LL;
  while (ok && ChildNumber(&child, "conns", 5000) != total && NowNs() < deadline) SleepMs(20);
  ok = ok && ChildNumber(&child, "conns", 5000) == total;
  SleepMs(500);
  // Read while every client is still connected, before CloseAll.
  ProcStatus after = ReadProcStatus(child.Pid());
  pool.CloseAll();
  child.Quit();
  if (!ok || !after.ok) {
    *why = "clients were not all connected and greeted";
    return f;
  }
  // Both deltas are divided by the connection count. With 10 x 100 clients, RSS going from 10000
  // to 106000 KiB gives 96 KiB per connection, right at the target.
  f.rssPerConnKiB = static_cast<double>(after.rssKiB - before.rssKiB) / total;
  f.vmPerConnKiB = static_cast<double>(after.sizeKiB - before.sizeKiB) / total;
  f.ok = true;
  return f;
}

}  // namespace

// The options are not used: the case always runs 10 devices with 100 clients each, in quick mode
// too.
void RunMemory(const Options& options, CReport* report) {
  (void)options;
  const int devices = 10;
  const int perDevice = 100;
  Progress("memory: %d idle connections across %d devices", devices * perDevice, devices);
  std::string why;
  MemoryFigures lib = MeasureMemory("lib", devices, perDevice, &why);
  if (!lib.ok) {
    report->Fail("memory", "library child: " + why);
    return;
  }
  MemoryFigures bare = MeasureMemory("bare", devices, perDevice, &why);
  if (!bare.ok) {
    report->Fail("memory", "baseline child: " + why);
    return;
  }
  // Resident growth per connection has a 96 KiB maximum. Virtual growth is reported without a
  // target.
  report->Add(Figure{"memory_rss_per_connection", "KiB", lib.rssPerConnKiB, bare.rssPerConnKiB,
                     96.0, TargetKind::kMaxValue, std::nullopt,
                     "VmRSS delta / 1000 of the server process (clients in another process); "
                     "baseline: a thread per connection with the same stack size"});
  report->Add(Figure{"memory_vm_per_connection", "KiB", lib.vmPerConnKiB, bare.vmPerConnKiB});
}

namespace {

// Fan-out rounds per run. The fan-out and send figures are medians over these rounds.
constexpr int kScaleRounds = 5;

struct ScaleFigures {
  bool ok = false;
  double setUpS = 0;
  double fanOutMs = 0;
  double sendMs = 0;
  double peakRssMiB = 0;
  int threads = 0;
};

// Connects every client and times the set-up, then runs kScaleRounds fan-outs one after another.
// After the rounds it reads the child's status and broken-stream count, and only then closes the
// clients.
ScaleFigures MeasureScale(const std::string& mode, int devices, int perDevice, std::string* why) {
  ScaleFigures f;
  CServerChild child;
  if (!child.Spawn(mode, devices, why)) return f;
  CClientPool pool;
  const int total = devices * perDevice;
  std::int64_t t0 = NowNs();
  bool ok = true;
  for (int d = 0; d < devices && ok; ++d) ok = pool.Connect(child.BasePort() + d, perDevice, 10000);
  ok = ok && pool.Start(2) && pool.WaitPairs(total, 120000) >= 0;
  // The set-up time is taken before the check, but it is returned only when ok.
  f.setUpS = static_cast<double>(NowNs() - t0) / 1e9;
  if (!ok) {
    *why = "not every client was greeted";
    return f;
  }
  // A few changes, one after the other; the median is kept, since one run of a second or so is
  // easily disturbed on a shared machine.
  std::vector<double> fanOutMs;
  std::vector<double> sendMs;
  std::string reply;
  std::int64_t reached = 0;
  for (int round = 1; round <= kScaleRounds && reached >= 0; ++round) {
    // After set-up, WaitPairs has counted `total` pairs, one per client. Each fan-out adds one
    // more per client, so round r waits for (r + 1) * total. With 10000 clients, round 3 waits for
    // 40000.
    std::int64_t target = static_cast<std::int64_t>(round + 1) * total;
    pool.ArmTarget(target);
    std::int64_t t1 = NowNs();
    // The child's reply must start with "done ". The number after it, divided by 1000, is the ms
    // sample for sendMs.
    ok = child.Command("fanout", &reply, 120000) && reply.rfind("done ", 0) == 0;
    // WaitPairs returns a time on the NowNs scale, so reached - t1 is the time from sending the
    // fan-out until every client has its pairs. A negative value also ends the loop through its
    // condition.
    reached = ok ? pool.WaitPairs(target, 120000) : -1;
    if (reached >= 0) {
      fanOutMs.push_back(static_cast<double>(reached - t1) / 1e6);
      sendMs.push_back(static_cast<double>(std::atoll(reply.c_str() + 5)) / 1000.0);
    }
  }
  ProcStatus st = ReadProcStatus(child.Pid());
  int broken = pool.BrokenStreams();
  pool.CloseAll();
  child.Quit();
  // Broken streams fail the run even when every target was reached.
  if (reached < 0 || !st.ok || broken != 0) {
    *why = "the change did not reach every client";
    return f;
  }
  f.fanOutMs = Median(fanOutMs);
  f.sendMs = Median(sendMs);
  // VmHWM is the peak resident size over the child's lifetime, not its size at this moment.
  f.peakRssMiB = static_cast<double>(st.hwmKiB) / 1024.0;
  f.threads = st.threads;
  f.ok = true;
  return f;
}

}  // namespace

// Skipped in quick mode. It sizes the run to the descriptor limit, measures the library and then
// the baseline with the same counts, and reports them side by side. Only peak RSS has a target.
void RunScale(const Options& options, CReport* report) {
  if (options.quick) {
    report->Skip("scale", "not run with --quick");
    return;
  }
  const int devices = 100;
  int perDevice = 100;
  // The library holds one descriptor per connection (its socket) and two per device (the
  // listening socket and its wake-up); the clients live in this process, one per connection.
  long limit = DescriptorLimit();
  // With a limit of 4096: (4096 - 200 - 64) / 100 = 38, so the run uses 3800 connections and adds
  // a note. A limit of 1024 gives 7, so the case is skipped. Any limit of 10264 or more keeps 100
  // per device.
  long fitting = (limit - 2L * devices - 64) / devices;
  std::string note;
  if (fitting < perDevice) {
    if (fitting < 10) {
      report->Skip("scale", "descriptor limit " + std::to_string(limit) + " is too low");
      return;
    }
    perDevice = static_cast<int>(fitting);
    note = "reduced to " + std::to_string(devices * perDevice) +
           " connections: descriptor hard limit " + std::to_string(limit) +
           ", the library needs 1 per connection and 2 per device";
  }
  Progress("scale: %d devices x %d clients", devices, perDevice);
  std::string why;
  ScaleFigures lib = MeasureScale("lib", devices, perDevice, &why);
  if (!lib.ok) {
    report->Fail("scale", "library: " + why);
    return;
  }
  ScaleFigures bare = MeasureScale("bare", devices, perDevice, &why);
  if (!bare.ok) {
    report->Fail("scale", "baseline: " + why);
    return;
  }
  // The connection count has no baseline, and its note is empty unless the count was reduced.
  const double total = static_cast<double>(devices * perDevice);
  report->Add(Figure{"scale_connections", "count", total, std::nullopt, std::nullopt,
                     TargetKind::kNone, std::nullopt, note});
  report->Add(Figure{"scale_fanout_all", "ms", lib.fanOutMs, bare.fanOutMs, std::nullopt,
                     TargetKind::kNone, std::nullopt,
                     "one change on every device until every client has both frames (median of 5)"});
  report->Add(Figure{"scale_fanout_send", "ms", lib.sendMs, bare.sendMs, std::nullopt,
                     TargetKind::kNone, std::nullopt,
                     "the server's own time for the change on every device (its sending loop)"});
  report->Add(Figure{"scale_peak_rss", "MiB", lib.peakRssMiB, bare.peakRssMiB, 1536.0,
                     TargetKind::kMaxValue, std::nullopt, "VmHWM of the server process"});
  report->Add(Figure{"scale_threads", "count", static_cast<double>(lib.threads),
                     static_cast<double>(bare.threads)});
  report->Add(Figure{"scale_setup_all", "s", lib.setUpS, bare.setUpS, std::nullopt,
                     TargetKind::kNone, std::nullopt, "connect every client until all greeted"});
}

}  // namespace bench
