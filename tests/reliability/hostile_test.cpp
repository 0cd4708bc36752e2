// Hostile clients beside a healthy one on the same device: one sends random noise, one
// announces a 65,535-byte frame and falls silent, one sends a frame a byte a second, and one
// never reads, so that its socket buffers fill. The healthy client must still get its greeting
// and its replies, a set operation may wait for the non-reader no longer than the per-frame
// writability bound, and the process's memory may grow by little more than the receive buffers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kWritableBoundMs = 15;  // per frame, the library's wait for a writable socket
constexpr int kFramesPerOutputChange = 2;  // type 1 and type 2
constexpr long kReceiveBufferKiB = 64;     // each connection's receive buffer
constexpr long kAllowedGrowthKiB = 2048;

// A client socket with a small receive buffer, set before the connection exists so that the
// window it offers stays small; it is never read.
int ConnectNonReader(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Drain(LoadClient& client) {
  client.Pump(0);
  while (client.Next()) {
  }
}

TEST(Hostile, HealthyClientIsServedBesideHostileOnes) {
  dralo_test::ScopedServer server(1);
  const int port = server.BasePort();
  ASSERT_TRUE(server.WaitListening());
  ASSERT_TRUE(WaitNoConnections(1));
  Watchdog watchdog("Hostile", 120000 * kSlowdown);
  QuietStdout quiet;

  // The test's own helper threads exist before the memory baseline is taken.
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> noiseBytes{0};
  std::atomic<int> trickled{0};
  std::atomic<bool> trickleAnswered{false};
  LoadClient noisy, announcer, trickler, healthy;
  ASSERT_TRUE(noisy.Connect(port));
  ASSERT_TRUE(announcer.Connect(port));
  ASSERT_TRUE(trickler.Connect(port));
  const int nonReader = ConnectNonReader(port);
  ASSERT_GE(nonReader, 0);

  std::thread noiseThread([&] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 256 KiB of random bytes without a sync byte, sent without ever blocking. Without sync
    // bytes they never form a frame, so they cannot change outputs (a change would wait for the
    // non-reader too and blur the timing below); the parsing of arbitrary frames is the
    // fuzzer's part.
    std::mt19937 rng(7);
    Bytes chunk(4096);
    std::size_t at = chunk.size();
    long left = 256 * 1024;
    while (!stop.load()) {
      if (left > 0) {
        if (at == chunk.size()) {
          for (auto& b : chunk) {
            b = static_cast<std::uint8_t>(rng());
            if (b == 0x01) b = 0x00;
          }
          at = 0;
        }
        ssize_t r = ::send(noisy.Fd(), chunk.data() + at, chunk.size() - at,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
          at += static_cast<std::size_t>(r);
          left -= r;
          noiseBytes += r;
        }
      }
      noisy.Pump(5);
      while (noisy.Next()) {
      }
      Drain(announcer);
    }
  });
  std::thread trickleThread([&] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Bytes frame = dralo_test::Frame(UsageRequest());
    for (std::uint8_t b : frame) {
      if (stop.load() || !trickler.Send(Bytes{b})) return;
      ++trickled;
      const std::int64_t until = NowMs() + 1000;
      while (NowMs() < until && !stop.load()) {
        trickler.Pump(20);
        while (auto f = trickler.Next()) {
          if (f->type == 8) trickleAnswered = true;
        }
      }
    }
    const std::int64_t deadline = NowMs() + 5000 * kSlowdown;
    while (!trickleAnswered.load() && NowMs() < deadline && !stop.load()) {
      trickler.Pump(20);
      while (auto f = trickler.Next()) {
        if (f->type == 8) trickleAnswered = true;
      }
    }
  });

  ASSERT_TRUE(announcer.Send({0x01, 0xFF, 0xFF, 0x12, 0x34}));  // 65,535 bytes announced
  const long rssBefore = RssKiB();
  const int fdsBefore = dralo_test::OpenDescriptorCount();
  go = true;

  // The healthy client arrives after the others and is served as if they were not there.
  const std::int64_t t0 = NowMs();
  ASSERT_TRUE(healthy.Connect(port));
  bool greeted1 = false, greeted2 = false;
  while (!(greeted1 && greeted2) && NowMs() - t0 < 3000 * kSlowdown) {
    healthy.Pump(20);
    while (auto f = healthy.Next()) {
      if (f->type == 1) greeted1 = true;
      if (f->type == 2 && greeted1) greeted2 = true;
    }
  }
  const std::int64_t greetingMs = NowMs() - t0;
  EXPECT_TRUE(greeted1 && greeted2) << "no greeting for the healthy client";
  const std::int64_t t1 = NowMs();
  EXPECT_EQ(Exchange(healthy, CloseOutput(1), 3000 * kSlowdown, [](const Frame_&) {}),
            RoundTrip::kOk);
  const std::int64_t usageMs = NowMs() - t1;

  // Output changes until the non-reader's buffers are full and each change has to wait for it,
  // then some more, timed.
  std::vector<double> waits;  // ms of the changes that waited
  double maxMs = 0;
  int changes = 0;
  const std::int64_t loopDeadline = NowMs() + 30000 * kSlowdown;
  constexpr int kMaxChanges = 20000;
  while (NowMs() < loopDeadline && waits.size() < 40 && changes < kMaxChanges) {
    auto a = std::chrono::steady_clock::now();
    SetOutputs(0, 0xFFFF, (changes & 1) ? 0xFFFF : 0x0000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    ++changes;
    maxMs = std::max(maxMs, ms);
    if (ms >= kWritableBoundMs * 0.8) waits.push_back(ms);
    Drain(healthy);
  }
  const int connectionsAfterFill = GetConnectionCount(0);

  // The healthy client is still served after all of that.
  const std::int64_t t2 = NowMs();
  EXPECT_EQ(Exchange(healthy, UsageRequest(), 3000 * kSlowdown, [](const Frame_&) {}),
            RoundTrip::kOk);
  const std::int64_t usageAfterMs = NowMs() - t2;

  const long rssAfter = RssKiB();
  const int fdsAfter = dralo_test::OpenDescriptorCount();
  // Let the trickle finish: a byte a second.
  const int trickleBytes = static_cast<int>(dralo_test::Frame(UsageRequest()).size());
  while (trickled.load() < trickleBytes && NowMs() < loopDeadline) {
    Drain(healthy);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  dralo_test::WaitUntil([&] { return trickleAnswered.load(); }, 5000 * kSlowdown);
  stop = true;
  noiseThread.join();
  trickleThread.join();
  ::close(nonReader);

  std::sort(waits.begin(), waits.end());
  const double medianWait = waits.empty() ? 0 : waits[waits.size() / 2];
  const double boundMs = kFramesPerOutputChange * kWritableBoundMs;
  const long growthKiB = rssAfter - rssBefore;
  const long allowedKiB = kAllowedGrowthKiB + 5 * kReceiveBufferKiB;
  Figure("Hostile", "clients=5 (noise, 65535 header, trickle, non-reader, healthy) noise_bytes=%ld",
         noiseBytes.load());
  Figure("Hostile", "healthy greeting_ms=%lld usage_reply_ms=%lld usage_after_fill_ms=%lld "
         "trickled_frame_answered=%d",
         static_cast<long long>(greetingMs), static_cast<long long>(usageMs),
         static_cast<long long>(usageAfterMs), trickleAnswered.load() ? 1 : 0);
  Figure("Hostile", "set_outputs calls=%d waited=%zu median_wait_ms=%.1f max_ms=%.1f "
         "bound_ms=%.0f (2 frames x 15 ms) connections_after=%d",
         changes, waits.size(), medianWait, maxMs, boundMs, connectionsAfterFill);
  Figure("Hostile", "rss_before_kib=%ld rss_after_kib=%ld growth_kib=%ld allowed_kib=%ld "
         "fds_before=%d fds_after=%d",
         rssBefore, rssAfter, growthKiB, allowedKiB, fdsBefore, fdsAfter);

  EXPECT_TRUE(trickleAnswered.load()) << "the frame sent a byte a second was not answered";
  EXPECT_FALSE(waits.empty()) << "the non-reader never made a change wait";
  // Generous against scheduling noise; the figure above is the measurement.
  EXPECT_LT(maxMs, boundMs + 150.0 * kSlowdown);
  if (!kSanitized) {
    EXPECT_LT(growthKiB, allowedKiB);
  }
}

}  // namespace
}  // namespace reliability
