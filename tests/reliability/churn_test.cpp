// Connection churn: thousands of short client lives (connect, one command, gone), ended in the
// four ways a client can end: a plain close, a reset, a half-close that waits for the device to
// close its side, and a close after the reply. Afterwards the process holds the descriptors and
// threads it held before, and no device socket lingers in CLOSE_WAIT.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kChurnThreads = 4;
constexpr int kDefaultCycles = 10000;
constexpr int kBaselineWithinMs = 2000;

int Cycles() {
  const char* text = std::getenv("DRALO_CHURN_CYCLES");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultCycles;
}

enum Ending { kClose, kReset, kHalfClose, kAfterReply };

struct ChurnStats {
  long cycles[4] = {};
  long connectFailures = 0;
  long halfCloseNotClosed = 0;  // the device did not close its side after our FIN
  long replyMissing = 0;
};

void Churn(int port, int first, int count, ChurnStats* stats) {
  std::mt19937 rng(static_cast<unsigned>(first));
  for (int i = first; i < first + count; ++i) {
    const Ending ending = static_cast<Ending>(i % 4);
    LoadClient client;
    if (!client.Connect(port, 5000)) {
      ++stats->connectFailures;
      continue;
    }
    const Bytes command = RandomCommand(rng, /*withPulses=*/false);
    switch (ending) {
      case kClose:
        client.Send(dralo_test::Frame(command));
        client.Close();
        break;
      case kReset:
        client.Send(dralo_test::Frame(command));
        client.Reset();
        break;
      case kHalfClose: {
        client.Send(dralo_test::Frame(command));
        client.ShutdownWrite();
        // The device handles what came with the close, then closes its side.
        const std::int64_t deadline = NowMs() + 5000 * kSlowdown;
        int r = 0;
        while ((r = client.Pump(50)) >= 0 && NowMs() < deadline) {
          while (client.Next()) {
          }
        }
        if (r >= 0) ++stats->halfCloseNotClosed;
        client.Close();
        break;
      }
      case kAfterReply:
        if (Exchange(client, command, 5000 * kSlowdown, [](const Frame_&) {}) != RoundTrip::kOk) {
          ++stats->replyMissing;
        }
        client.Close();
        break;
    }
    ++stats->cycles[ending];
  }
}

TEST(Churn, ShortConnectionsLeaveNoDescriptorThreadOrCloseWait) {
  const int cycles = Cycles();
  dralo_test::ScopedServer server(1);
  const int port = server.BasePort();
  ASSERT_TRUE(server.WaitListening());
  // The probe of WaitListening is a client too: wait until it has gone.
  ASSERT_TRUE(WaitNoConnections(1));
  const ProcessCounts before = SettledCounts();
  const int fdsBefore = before.fds;
  const int threadsBefore = before.threads;

  std::vector<ChurnStats> stats(kChurnThreads);
  const std::int64_t started = NowMs();
  {
    QuietStdout quiet;
    Watchdog watchdog("Churn", 240000 * kSlowdown);
    std::vector<std::thread> threads;
    const int share = cycles / kChurnThreads;
    for (int t = 0; t < kChurnThreads; ++t) {
      const int count = t == kChurnThreads - 1 ? cycles - share * t : share;
      threads.emplace_back(Churn, port, share * t, count, &stats[t]);
    }
    for (auto& t : threads) t.join();
  }
  const std::int64_t churnMs = NowMs() - started;

  // Back at the baseline within the bound, counted from the last client's end.
  const std::int64_t settleStart = NowMs();
  bool settled = dralo_test::WaitUntil(
      [&] {
        return GetConnectionCount(0) == 0 && dralo_test::OpenDescriptorCount() == fdsBefore &&
               dralo_test::ThreadCount() == threadsBefore;
      },
      kBaselineWithinMs);
  const std::int64_t settleMs = NowMs() - settleStart;
  const int fdsAfter = dralo_test::OpenDescriptorCount();
  const int threadsAfter = dralo_test::ThreadCount();
  const int closeWait = CloseWaitSockets(port);

  ChurnStats total;
  for (const auto& s : stats) {
    for (int e = 0; e < 4; ++e) total.cycles[e] += s.cycles[e];
    total.connectFailures += s.connectFailures;
    total.halfCloseNotClosed += s.halfCloseNotClosed;
    total.replyMissing += s.replyMissing;
  }
  Figure("Churn", "cycles=%d threads=%d close=%ld reset=%ld half_close=%ld after_reply=%ld",
         cycles, kChurnThreads, total.cycles[kClose], total.cycles[kReset],
         total.cycles[kHalfClose], total.cycles[kAfterReply]);
  Figure("Churn", "connect_failures=%ld half_close_not_closed=%ld reply_missing=%ld churn_ms=%lld "
         "cycles_per_s=%.0f",
         total.connectFailures, total.halfCloseNotClosed, total.replyMissing,
         static_cast<long long>(churnMs), churnMs > 0 ? 1000.0 * cycles / churnMs : 0.0);
  Figure("Churn", "fds_before=%d fds_after=%d threads_before=%d threads_after=%d settle_ms=%lld "
         "close_wait=%d connections_after=%d",
         fdsBefore, fdsAfter, threadsBefore, threadsAfter, static_cast<long long>(settleMs),
         closeWait, GetConnectionCount(0));

  EXPECT_TRUE(settled) << "descriptors " << fdsBefore << " -> " << fdsAfter << ", threads "
                       << threadsBefore << " -> " << threadsAfter;
  EXPECT_EQ(closeWait, 0);
  EXPECT_EQ(total.connectFailures, 0);
  EXPECT_EQ(total.halfCloseNotClosed, 0);
  EXPECT_EQ(total.replyMissing, 0);
}

}  // namespace
}  // namespace reliability
