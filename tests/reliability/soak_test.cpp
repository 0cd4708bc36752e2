// Soak: eight devices with sixteen clients each, for DRALO_SOAK_SECONDS (default 120), every
// client sending random valid commands and logins one at a time while the host changes the
// inputs of every device every 50 ms. Every status a client receives is checked on arrival (CRC,
// the time field never goes back, counters never decrease); after a quiet period, every
// client's last type-1 and type-2 status must show the device's state exactly.
//
// Labelled "soak"; `ctest -LE soak` leaves it out, DRALO_SOAK_SECONDS=10 shortens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kDevices = 8;
constexpr int kClientsPerDevice = 16;
constexpr int kDefaultSeconds = 120;
constexpr int kHostPeriodMs = 50;
constexpr int kThinkMinMs = 20;  // a client's pause between two commands
constexpr int kThinkMaxMs = 120;
constexpr int kQuietMs = 1500;   // no frame for this long on any client: the traffic is over

int SoakSeconds() {
  const char* text = std::getenv("DRALO_SOAK_SECONDS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultSeconds;
}

struct SoakClient {
  int device = 0;
  OrderChecker checker;
  long commands = 0;
  long stalls = 0;
  bool lost = false;  // the connection ended, which nothing in this test should cause
  std::atomic<std::int64_t> lastFrameMs{0};
};

void RunSoakClient(int port, unsigned seed, SoakClient* me, const std::atomic<bool>& sending,
                   const std::atomic<bool>& reading) {
  std::mt19937 rng(seed);
  LoadClient client;
  if (!client.Connect(port, 5000)) {
    me->lost = true;
    return;
  }
  auto onFrame = [me](const Frame_& f) {
    me->checker.Accept(f);
    me->lastFrameMs = NowMs();
  };
  while (sending.load()) {
    RoundTrip r = Exchange(client, RandomCommand(rng), 10000, onFrame);
    if (r == RoundTrip::kClosed) {
      me->lost = true;
      return;
    }
    if (r == RoundTrip::kTimeout) ++me->stalls;
    ++me->commands;
    const std::int64_t until =
        NowMs() + std::uniform_int_distribution<int>(kThinkMinMs, kThinkMaxMs)(rng);
    while (NowMs() < until) {
      if (client.Pump(static_cast<int>(until - NowMs())) < 0) {
        me->lost = true;
        return;
      }
      while (auto f = client.Next()) onFrame(*f);
    }
  }
  // The traffic dies down: keep reading until the test has seen it quiet.
  while (reading.load()) {
    if (client.Pump(20) < 0) {
      me->lost = true;
      return;
    }
    while (auto f = client.Next()) onFrame(*f);
  }
}

TEST(Soak, ClientsEndWithTheDevicesState) {
  const int seconds = SoakSeconds();
  SetServerInfoCallback(nullptr);
  Watchdog watchdog("Soak", (seconds + 180) * 1000 * kSlowdown);
  dralo_test::ScopedServer server(kDevices);
  for (int d = 0; d < kDevices; ++d) {
    ASSERT_TRUE(server.WaitListening(d));
    // Type 2 then reports channels 9-16 as well, and is checked too.
    SetInputCount(d, 16);
    SetOutputCount(d, 16);
  }
  ASSERT_TRUE(WaitNoConnections(kDevices));
  const ProcessCounts before = SettledCounts();
  const int fdsBefore = before.fds;
  const int threadsBefore = before.threads;
  const long rssBefore = RssKiB();

  std::vector<std::unique_ptr<SoakClient>> clients;
  std::atomic<bool> sending{true}, reading{true}, hostRunning{true};
  long hostChanges = 0;
  int fdsDuring = 0, threadsDuring = 0;
  std::int64_t quietAfterMs = -1;
  const std::int64_t started = NowMs();
  {
    QuietStdout quiet;
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices * kClientsPerDevice; ++i) {
      clients.push_back(std::make_unique<SoakClient>());
      clients.back()->device = i / kClientsPerDevice;
      threads.emplace_back(RunSoakClient, server.BasePort() + i / kClientsPerDevice,
                           static_cast<unsigned>(i + 1), clients.back().get(), std::cref(sending),
                           std::cref(reading));
    }
    std::thread host([&] {
      std::mt19937 rng(99);
      while (hostRunning.load()) {
        for (int d = 0; d < kDevices; ++d) {
          SetInputs(d, static_cast<int>(rng() & 0xFFFF), static_cast<int>(rng() & 0xFFFF));
          ++hostChanges;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kHostPeriodMs));
      }
    });

    const std::int64_t end = started + seconds * 1000LL;
    while (NowMs() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (NowMs() - started > seconds * 500LL && fdsDuring == 0) {
        fdsDuring = dralo_test::OpenDescriptorCount();
        threadsDuring = dralo_test::ThreadCount();
      }
    }
    hostRunning = false;
    host.join();
    sending = false;

    // Quiet: pulses still queued run out (at most 31 of at most 20 ms per device), and every
    // frame in flight arrives.
    const std::int64_t quietStart = NowMs();
    const std::int64_t quietDeadline = quietStart + 60000;
    while (NowMs() < quietDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::int64_t newest = 0;
      for (const auto& c : clients) newest = std::max<std::int64_t>(newest, c->lastFrameMs.load());
      if (NowMs() - quietStart > kQuietMs && NowMs() - newest > kQuietMs) {
        quietAfterMs = NowMs() - quietStart;
        break;
      }
    }
    reading = false;
    for (auto& t : threads) t.join();
  }

  long commands = 0, statuses = 0, frames = 0, stalls = 0, lost = 0, mismatches = 0, disorder = 0;
  for (const auto& c : clients) {
    commands += c->commands;
    statuses += c->checker.Statuses();
    frames += c->checker.Frames();
    stalls += c->stalls;
    if (c->lost) ++lost;
    if (!c->checker.Ok()) {
      if (disorder++ < 5) ADD_FAILURE() << "client of device " << c->device << ": " << c->checker.Error();
      continue;
    }
    const int d = c->device;
    const auto& s1 = c->checker.Last1();
    const auto& s2 = c->checker.Last2();
    bool match = s1 && s2;
    if (match) {
      match = s1->inputs == static_cast<std::uint32_t>(GetInputs(d) & 0xFF) &&
              s1->outputs == static_cast<std::uint32_t>(GetOutputs(d) & 0xFF) &&
              s2->inputWord == static_cast<std::uint32_t>(GetInputs(d) >> 8) &&
              s2->outputWord == static_cast<std::uint32_t>(GetOutputs(d) >> 8);
      for (int ch = 0; ch < 8 && match; ++ch) {
        match = s1->counters[ch] == static_cast<std::uint32_t>(GetInputCounter(d, ch));
      }
    }
    if (!match && mismatches++ < 5) {
      ADD_FAILURE() << "client of device " << d << " ends with inputs "
                    << (s1 ? s1->inputs : 0xFFFFu) << "/" << (s2 ? s2->inputWord : 0xFFFFu)
                    << " outputs " << (s1 ? s1->outputs : 0xFFFFu) << "/"
                    << (s2 ? s2->outputWord : 0xFFFFu) << ", device has inputs " << GetInputs(d)
                    << " outputs " << GetOutputs(d);
    }
  }
  const std::int64_t totalMs = NowMs() - started;
  WaitNoConnections(kDevices);
  const ProcessCounts after = SettledCounts();
  const int fdsAfter = after.fds;
  const int threadsAfter = after.threads;

  Figure("Soak", "seconds=%d devices=%d clients=%d commands=%ld commands_per_s=%.0f host_changes=%ld",
         seconds, kDevices, kDevices * kClientsPerDevice, commands,
         static_cast<double>(commands) / seconds, hostChanges);
  Figure("Soak", "frames=%ld statuses_checked=%ld out_of_order=%ld final_state_mismatches=%ld "
         "stalls=%ld connections_lost=%ld quiet_after_ms=%lld total_ms=%lld",
         frames, statuses, disorder, mismatches, stalls, lost,
         static_cast<long long>(quietAfterMs), static_cast<long long>(totalMs));
  Figure("Soak", "fds before=%d during=%d after=%d; threads before=%d during=%d after=%d; "
         "rss_kib before=%ld after=%ld",
         fdsBefore, fdsDuring, fdsAfter, threadsBefore, threadsDuring, threadsAfter, rssBefore,
         RssKiB());

  EXPECT_GE(quietAfterMs, 0) << "the traffic did not die down";
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(commands, 0);
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_EQ(threadsAfter, threadsBefore);
}

}  // namespace
}  // namespace reliability
