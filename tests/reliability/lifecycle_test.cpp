// Start and stop, over and over, in one process: StartServer, four clients (one of them halfway
// through a frame, one with a frame cut after its header), StopServer. StopServer must return
// promptly with those clients connected, the same port must bind again at once, and after the
// warm-up rounds the process keeps the same descriptors, threads and heap. In the ASan build
// LeakSanitizer checks at exit what the heap figure cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kRounds = 200;
constexpr int kWarmUpRounds = 10;
constexpr int kClients = 4;
constexpr int kStopBoundMs = 500;
constexpr std::int64_t kHeapSlackBytes = 64 * 1024;

TEST(Lifecycle, RepeatedStartStopLeavesNothingBehind) {
  SetServerInfoCallback(nullptr);
  SetPacing(0, 0);
  const int port = dralo_test::FreePortRange(1);
  ASSERT_GT(port, 0);
  ServerAddress address{"127.0.0.1", port};
  Watchdog watchdog("Lifecycle", 300000 * kSlowdown);
  struct StopAtEnd {
    ~StopAtEnd() { StopServer(); }
  } stopAtEnd;

  int fdsBase = -1, threadsBase = -1, fdsAfter = -1, threadsAfter = -1;
  std::int64_t heapBase = -1, heapAfter = -1;
  std::int64_t maxStopMs = 0, totalStopMs = 0, maxBindMs = 0;
  int failedRounds = 0, slowStops = 0;
  {
    QuietStdout quiet;
    for (int round = 0; round < kRounds; ++round) {
      if (round == kWarmUpRounds) {
        fdsBase = dralo_test::OpenDescriptorCount();
        threadsBase = dralo_test::ThreadCount();
        heapBase = HeapInUseBytes();
      }
      const std::int64_t started = NowMs();
      ASSERT_EQ(StartServer(&address, 1), 0);
      std::vector<TestClient> clients(kClients);
      bool ok = true;
      for (int i = 0; i < kClients && ok; ++i) {
        ok = clients[i].Connect(port, 3000 * kSlowdown) && clients[i].ReadGreeting(3000 * kSlowdown);
        if (i == 0) maxBindMs = std::max(maxBindMs, NowMs() - started);
      }
      if (ok) {
        // Client 1: a request and, behind it, a frame cut inside its payload; the reply shows
        // that the device has read both, so its parser waits for the rest of the frame.
        Bytes bytes = dralo_test::Frame(UsageRequest());
        Bytes cut = dralo_test::Frame(Login("krubo", "krubo"));
        bytes.insert(bytes.end(), cut.begin(), cut.begin() + 9);
        ok = clients[1].Send(bytes) && clients[1].ReadFrameOfType(8, 3000 * kSlowdown);
        // Client 2: only a header, announcing more than will ever come.
        ok = ok && clients[2].Send({0x01, 0x00, 0x40, 0xFF, 0xFF, 0x0A});
      }
      const std::int64_t stopStart = NowMs();
      EXPECT_EQ(StopServer(), 0);
      const std::int64_t stopMs = NowMs() - stopStart;
      maxStopMs = std::max(maxStopMs, stopMs);
      totalStopMs += stopMs;
      if (stopMs > kStopBoundMs) ++slowStops;
      // Every client sees its connection closed by the stop.
      for (auto& c : clients) {
        if (c.Fd() >= 0 && !c.WaitClosed(1000 * kSlowdown)) ok = false;
      }
      if (!ok) ++failedRounds;
    }
    fdsAfter = dralo_test::OpenDescriptorCount();
    threadsAfter = dralo_test::ThreadCount();
    heapAfter = HeapInUseBytes();
  }

  Figure("Lifecycle", "rounds=%d clients_per_round=%d failed_rounds=%d", kRounds, kClients,
         failedRounds);
  Figure("Lifecycle", "stop_server max_ms=%lld mean_ms=%.1f over_%dms=%d first_connect_max_ms=%lld",
         static_cast<long long>(maxStopMs), static_cast<double>(totalStopMs) / kRounds,
         kStopBoundMs, slowStops, static_cast<long long>(maxBindMs));
  Figure("Lifecycle", "after %d warm-up rounds: fds %d -> %d, threads %d -> %d, heap_bytes %lld -> "
         "%lld (growth %lld)",
         kWarmUpRounds, fdsBase, fdsAfter, threadsBase, threadsAfter,
         static_cast<long long>(heapBase), static_cast<long long>(heapAfter),
         static_cast<long long>(heapAfter - heapBase));

  EXPECT_EQ(failedRounds, 0);
  EXPECT_EQ(slowStops, 0) << "StopServer took up to " << maxStopMs << " ms";
  EXPECT_EQ(fdsAfter, fdsBase);
  EXPECT_EQ(threadsAfter, threadsBase);
  EXPECT_LT(heapAfter - heapBase, kHeapSlackBytes);
  SetPacing(1000, 10);
}

}  // namespace
}  // namespace reliability
