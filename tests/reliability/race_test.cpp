// Host threads call the exports while clients on every device send commands and the host's
// callback calls exports back. Run under ThreadSanitizer this is the library's race check; in
// every build it checks that no input edge is lost or counted twice: each host thread owns two
// input channels, so the rising edges it makes on them are known exactly.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kDevices = 4;
constexpr int kClientsPerDevice = 8;
constexpr int kHostThreads = 4;  // thread t owns input channels 2t and 2t + 1
constexpr int kCallsPerThread = 10000;

std::atomic<int> g_basePort{0};
std::atomic<long> g_callbacks{0};

// Reads back from inside the callback, on whatever thread reports: host, listener, pulse worker
// or connection worker.
void DRALO_CALLBACK CallingBack(ServerInfo* info) {
  g_callbacks.fetch_add(1);
  int device = info->address->port - g_basePort.load();
  GetInputs(device);
  GetConnectionCount(device);
}

struct ClientStats {
  long commands = 0;
  long frames = 0;
  long reconnects = 0;
  long badFrames = 0;
  long stalls = 0;  // a usage reply that did not come within the deadline
};

// Each client has one command in flight at a time (the command and a usage request, then the
// wait for the reply), reads everything the device sends meanwhile, and lives for a few
// commands only, so that accepts and removals race the exports too.
void RunClient(int port, unsigned seed, const std::atomic<bool>& stop, ClientStats* stats) {
  std::mt19937 rng(seed);
  LoadClient client;
  auto onFrame = [stats](const Frame_& f) {
    ++stats->frames;
    if (!f.crcOk) ++stats->badFrames;
  };
  int left = 0;
  while (!stop.load()) {
    if (!client.Connected()) {
      if (!client.Connect(port, 2000)) continue;
      left = std::uniform_int_distribution<int>(1, 16)(rng);
    }
    RoundTrip r = Exchange(client, RandomCommand(rng), 20000 * kSlowdown, onFrame);
    if (r == RoundTrip::kOk) {
      ++stats->commands;
      client.Pump(std::uniform_int_distribution<int>(0, 2)(rng));
      while (auto f = client.Next()) onFrame(*f);
      if (--left > 0) continue;
    } else if (r == RoundTrip::kTimeout) {
      ++stats->stalls;
    }
    if (client.Broken()) ++stats->badFrames;
    // The end of this client's life, a Disconnect, or a reply that never came: start over.
    client.Close();
    ++stats->reconnects;
  }
}

struct HostResult {
  // Rising edges made on the two owned channels of each device, and their last states.
  std::array<std::array<std::uint32_t, 2>, kDevices> rising{};
  std::array<std::array<int, 2>, kDevices> state{};
  long calls = 0;
  long disconnects = 0;
  long mismatches = 0;  // an owned bit or counter read back differently than made
};

void RunHost(int t, HostResult* out) {
  std::mt19937 rng(1000u + static_cast<unsigned>(t));
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int ownBase = 2 * t;
  for (int i = 0; i < kCallsPerThread; ++i) {
    const int d = i % kDevices;
    const int k = pick(0, 1);
    const int ch = ownBase + k;
    auto change = [&](int which, int newState) {
      if (newState && !out->state[d][which]) ++out->rising[d][which];
      out->state[d][which] = newState;
    };
    switch (pick(0, 11)) {
      case 0:
      case 1: {
        int s = pick(0, 1);
        SetInput(d, ch, s);
        change(k, s);
        break;
      }
      case 2: {
        int s0 = pick(0, 1), s1 = pick(0, 1);
        SetInputs(d, 3 << ownBase, (s0 | s1 << 1) << ownBase);
        change(0, s0);
        change(1, s1);
        break;
      }
      case 3:
        SetOutputs(d, pick(0, 0xFFFF), pick(0, 0xFFFF));
        break;
      case 4:
        SetOutput(d, pick(0, 15), pick(0, 1));
        break;
      case 5:
        if (GetInput(d, ch) != out->state[d][k]) ++out->mismatches;
        if (((GetInputs(d) >> ch) & 1) != out->state[d][k]) ++out->mismatches;
        break;
      case 6:
        if (static_cast<std::uint32_t>(GetInputCounter(d, ch)) != out->rising[d][k]) {
          ++out->mismatches;
        }
        break;
      case 7:
        GetOutputs(d);
        GetOutput(d, pick(0, 15));
        GetConnectionCount(d);
        break;
      case 8:
        GetInputUsage(d, ch);
        GetOutputUsage(d, pick(0, 7));
        break;
      case 9:
        SetInputCount(d, pick(8, 16));
        SetOutputCount(d, pick(8, 16));
        break;
      case 10:
        GetInputCount(d);
        GetOutputCount(d);
        break;
      default:
        // Rare: every client of the device is dropped and comes back.
        if (pick(0, 40) == 0) {
          Disconnect(d);
          ++out->disconnects;
        } else {
          GetOutputs(d);
        }
        break;
    }
    ++out->calls;
  }
}

TEST(HostRace, ExportsRacingClientsLoseNoEdge) {
  g_callbacks = 0;
  SetServerInfoCallback(&CallingBack);
  Watchdog watchdog("HostRace.ExportsRacingClientsLoseNoEdge", 60000 * (kSanitized ? 4 : 1));
  dralo_test::ScopedServer server(kDevices);
  g_basePort = server.BasePort();
  for (int d = 0; d < kDevices; ++d) ASSERT_TRUE(server.WaitListening(d));
  ASSERT_TRUE(WaitNoConnections(kDevices));
  const ProcessCounts before = SettledCounts();

  std::atomic<bool> stop{false};
  std::vector<ClientStats> clientStats(kDevices * kClientsPerDevice);
  std::vector<HostResult> hostResults(kHostThreads);
  std::int64_t started = NowMs();
  std::int64_t hostMs = 0;
  {
    QuietStdout quiet;
    std::vector<std::thread> clients;
    for (int i = 0; i < kDevices * kClientsPerDevice; ++i) {
      clients.emplace_back(RunClient, server.BasePort() + i / kClientsPerDevice,
                           static_cast<unsigned>(i), std::cref(stop), &clientStats[i]);
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) hosts.emplace_back(RunHost, t, &hostResults[t]);
    for (auto& h : hosts) h.join();
    hostMs = NowMs() - started;
    stop = true;
    for (auto& c : clients) c.join();
  }
  SetServerInfoCallback(nullptr);
  WaitNoConnections(kDevices);
  const ProcessCounts after = SettledCounts();

  long calls = 0, disconnects = 0, mismatches = 0;
  for (const auto& h : hostResults) {
    calls += h.calls;
    disconnects += h.disconnects;
    mismatches += h.mismatches;
  }
  ClientStats total;
  for (const auto& c : clientStats) {
    total.commands += c.commands;
    total.frames += c.frames;
    total.reconnects += c.reconnects;
    total.badFrames += c.badFrames;
    total.stalls += c.stalls;
  }
  long edges = 0;
  for (int d = 0; d < kDevices; ++d) {
    int expectedWord = 0;
    for (int t = 0; t < kHostThreads; ++t) {
      for (int k = 0; k < 2; ++k) {
        const int ch = 2 * t + k;
        edges += hostResults[t].rising[d][k];
        EXPECT_EQ(static_cast<std::uint32_t>(GetInputCounter(d, ch)), hostResults[t].rising[d][k])
            << "device " << d << " input " << ch;
        expectedWord |= hostResults[t].state[d][k] << ch;
      }
    }
    EXPECT_EQ(GetInputs(d) & 0xFF, expectedWord) << "device " << d;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(total.badFrames, 0);
  EXPECT_EQ(total.stalls, 0);
  EXPECT_GT(total.commands, 0);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);

  Figure("HostRace", "devices=%d clients=%d host_threads=%d export_calls=%ld disconnects=%ld",
         kDevices, kDevices * kClientsPerDevice, kHostThreads, calls, disconnects);
  Figure("HostRace",
         "client_commands=%ld frames_received=%ld reconnects=%ld bad_frames=%ld stalls=%ld "
         "callbacks=%ld",
         total.commands, total.frames, total.reconnects, total.badFrames, total.stalls,
         g_callbacks.load());
  Figure("HostRace", "rising_edges_checked=%ld readback_mismatches=%ld host_ms=%lld total_ms=%lld",
         edges, mismatches, static_cast<long long>(hostMs),
         static_cast<long long>(NowMs() - started));
  Figure("HostRace", "threads_before=%d threads_after=%d fds_before=%d fds_after=%d sanitized=%d",
         before.threads, after.threads, before.fds, after.fds, kSanitized ? 1 : 0);
}

}  // namespace
}  // namespace reliability
