// The host callback's contract under load: it runs with no lock of the library held, so a
// callback that calls exports back, on every kind of reporting thread at once, never deadlocks;
// and a callback that takes its time delays only the thread that called it, not the clients of
// the same or another device.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

std::atomic<int> g_basePort{0};

// ---------------------------------------------------------------------------------------------
// A callback that calls exports back, while host threads, clients, pulses, accepts and
// disconnects all report at once.

constexpr int kDevices = 2;
constexpr int kClientsPerDevice = 4;
constexpr int kHostChanges = 3000;

std::atomic<long> g_reports{0};
std::atomic<long> g_nestedCalls{0};
thread_local int t_depth = 0;

void DRALO_CALLBACK CallsBack(ServerInfo* info) {
  g_reports.fetch_add(1);
  const int device = info->address->port - g_basePort.load();
  const int other = 1 - device;
  ++t_depth;
  for (int d : {device, other}) {
    GetInputs(d);
    GetOutputs(d);
    GetConnectionCount(d);
    GetInputCounter(d, 0);
    GetOutputUsage(d, 0);
  }
  g_nestedCalls.fetch_add(10);
  if (t_depth == 1) {
    // A change from inside the callback: on the other device (whose report nests one level,
    // and stops there) and on the reporting device itself.
    SetInput(other, 15, static_cast<int>(g_reports.load() & 1));
    SetOutputCount(device, 8 + static_cast<int>(g_reports.load() % 9));
    if (info->outputs & 0x8000) SetOutput(device, 15, 0);
    g_nestedCalls.fetch_add(3);
  }
  --t_depth;
}

TEST(CallbackContract, CallbackCallingExportsNeverDeadlocks) {
  g_reports = 0;
  g_nestedCalls = 0;
  SetServerInfoCallback(&CallsBack);
  Watchdog watchdog("CallbackContract.CallbackCallingExportsNeverDeadlocks", 30000 * kSlowdown);
  dralo_test::ScopedServer server(kDevices);
  g_basePort = server.BasePort();
  for (int d = 0; d < kDevices; ++d) ASSERT_TRUE(server.WaitListening(d));

  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0}, stalls{0}, reconnects{0};
  const std::int64_t started = NowMs();
  {
    QuietStdout quiet;
    std::vector<std::thread> clients;
    for (int i = 0; i < kDevices * kClientsPerDevice; ++i) {
      clients.emplace_back([&, i] {
        // Short client lives: every accept reports from the listener while the host and the
        // other clients report changes.
        std::mt19937 rng(static_cast<unsigned>(i));
        LoadClient client;
        int left = 0;
        while (!stop.load()) {
          if (!client.Connected()) {
            if (!client.Connect(server.BasePort() + i / kClientsPerDevice)) continue;
            left = std::uniform_int_distribution<int>(1, 8)(rng);
          }
          RoundTrip r = Exchange(client, RandomCommand(rng), 10000 * kSlowdown, [](const Frame_&) {});
          if (r == RoundTrip::kOk) {
            ++exchanges;
            if (--left > 0) continue;
          } else if (r == RoundTrip::kTimeout) {
            ++stalls;
          }
          client.Close();
          ++reconnects;
        }
      });
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
      hosts.emplace_back([t] {
        std::mt19937 rng(100u + static_cast<unsigned>(t));
        for (int i = 0; i < kHostChanges; ++i) {
          const int d = i % kDevices;
          if (i % 500 == 499) {
            Disconnect(d);  // every client reconnects: accepts and removals report too
          } else if (t == 0) {
            SetInputs(d, 0x00FF, static_cast<int>(rng() & 0xFF));
          } else {
            SetOutputs(d, 0x7FFF, static_cast<int>(rng() & 0x7FFF));
          }
        }
      });
    }
    for (auto& h : hosts) h.join();
    stop = true;
    for (auto& c : clients) c.join();
  }
  SetServerInfoCallback(nullptr);

  Figure("CallbackContract", "devices=%d clients=%d host_changes=%d reports=%ld nested_export_calls=%ld "
         "client_exchanges=%ld reconnects=%ld stalls=%ld duration_ms=%lld",
         kDevices, kDevices * kClientsPerDevice, 2 * kHostChanges, g_reports.load(),
         g_nestedCalls.load(), exchanges.load(), reconnects.load(), stalls.load(),
         static_cast<long long>(NowMs() - started));
  EXPECT_GT(g_reports.load(), 2 * kHostChanges / 2);
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_EQ(stalls.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// A callback that sleeps for two seconds on the connection worker that reported.

constexpr int kSleepMs = 2000;

std::atomic<bool> g_sleepArmed{false};
std::atomic<bool> g_sleeping{false};

void DRALO_CALLBACK SleepsOnce(ServerInfo* info) {
  if (info->address->port != g_basePort.load() || (info->outputs & 0x0001) == 0) return;
  if (!g_sleepArmed.exchange(false)) return;
  g_sleeping = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
  g_sleeping = false;
}

// Sends a command and measures the time until the first frame of `type` comes back.
std::int64_t TimeToFrame(LoadClient& client, const Bytes& payload, int type, int timeoutMs) {
  const std::int64_t start = NowMs();
  if (!client.Send(dralo_test::Frame(payload))) return -1;
  while (NowMs() - start < timeoutMs) {
    client.Pump(5);
    while (auto f = client.Next()) {
      if (f->type == type) return NowMs() - start;
    }
  }
  return -1;
}

void Drain(LoadClient& client) {
  client.Pump(0);
  while (client.Next()) {
  }
}

TEST(CallbackContract, SlowCallbackDelaysOnlyTheThreadThatCalledIt) {
  g_sleepArmed = false;
  g_sleeping = false;
  SetServerInfoCallback(&SleepsOnce);
  Watchdog watchdog("CallbackContract.SlowCallbackDelaysOnlyTheThreadThatCalledIt",
                    30000 * kSlowdown);
  dralo_test::ScopedServer server(2);
  g_basePort = server.BasePort();
  ASSERT_TRUE(server.WaitListening(0));
  ASSERT_TRUE(server.WaitListening(1));

  // a: its command's report sleeps on a's worker. b: another client of the same device.
  // c: a client of the other device.
  LoadClient a, b, c;
  ASSERT_TRUE(a.Connect(server.BasePort()));
  ASSERT_TRUE(b.Connect(server.BasePort()));
  ASSERT_TRUE(c.Connect(server.BasePort() + 1));
  ASSERT_TRUE(dralo_test::WaitUntil(
      [] { return GetConnectionCount(0) == 2 && GetConnectionCount(1) == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Drain(a);
  Drain(b);
  Drain(c);

  g_sleepArmed = true;
  ASSERT_TRUE(a.Send(dralo_test::Frame(CloseOutput(1))));
  ASSERT_TRUE(dralo_test::WaitUntil([] { return g_sleeping.load(); }, 3000 * kSlowdown));
  const std::int64_t sleepSeen = NowMs();
  // a's next request waits for its worker to come back from the callback.
  ASSERT_TRUE(a.Send(dralo_test::Frame(UsageRequest())));

  const int prompt = 500 * (kSanitized ? 2 : 1);
  const std::int64_t otherDevice = TimeToFrame(c, CloseOutput(2), 1, kSleepMs * 2);
  const std::int64_t sameDeviceUsage = TimeToFrame(b, UsageRequest(), 8, kSleepMs * 2);
  const std::int64_t sameDeviceStatus = TimeToFrame(b, CloseOutput(3), 1, kSleepMs * 2);
  const std::int64_t hostStart = NowMs();
  SetInputs(1, 0x0001, 0x0001);
  SetOutputs(0, 0x0010, 0x0010);
  const std::int64_t hostCalls = NowMs() - hostStart;
  const bool stillSleeping = g_sleeping.load();

  std::int64_t callerReply = -1;
  while (NowMs() - sleepSeen < kSleepMs * 3) {
    a.Pump(5);
    while (auto f = a.Next()) {
      if (f->type == 8 && callerReply < 0) callerReply = NowMs() - sleepSeen;
    }
    if (callerReply >= 0) break;
  }
  SetServerInfoCallback(nullptr);

  Figure("CallbackContract", "callback_sleep_ms=%d other_device_status_ms=%lld "
         "same_device_usage_ms=%lld same_device_status_ms=%lld host_set_calls_ms=%lld "
         "sleeping_thread_reply_ms=%lld prompt_bound_ms=%d",
         kSleepMs, static_cast<long long>(otherDevice), static_cast<long long>(sameDeviceUsage),
         static_cast<long long>(sameDeviceStatus), static_cast<long long>(hostCalls),
         static_cast<long long>(callerReply), prompt);
  EXPECT_TRUE(stillSleeping) << "the checks took longer than the callback's sleep";
  EXPECT_GE(otherDevice, 0);
  EXPECT_LT(otherDevice, prompt);
  EXPECT_GE(sameDeviceUsage, 0);
  EXPECT_LT(sameDeviceUsage, prompt);
  EXPECT_GE(sameDeviceStatus, 0);
  EXPECT_LT(sameDeviceStatus, prompt);
  EXPECT_LT(hostCalls, prompt);
  // The thread in the callback answers its own client only once the callback has returned.
  EXPECT_GT(callerReply, kSleepMs / 2);
}

}  // namespace
}  // namespace reliability
