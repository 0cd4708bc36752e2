// The host callback runs with no lock of the library held, on whichever thread made the change:
// it may call the exports back (but not StopServer). Concurrent changes are each counted and
// reported once. StopServer and StartServer may follow each other on the same ports without
// leaving threads or descriptors behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "spine_util.h"

namespace spine_test {
namespace {

// Close output `channel` (1-based on the wire).
Bytes CloseOutput(int channel) {
  return dralo_test::Frame({0x0A, 0x01, 0x00, static_cast<std::uint8_t>(channel)});
}

TEST(Callbacks, TheCallbackMayCallExportsOnTheHostThread) {
  std::atomic<int> hookRuns{0};
  std::atomic<int> outputsSeen{-2};
  std::atomic<int> countSeen{-2};
  Rig rig({.count = 2});
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port(0)));
  const int port0 = rig.Port(0);
  Recorder().SetHook([&, port0](const CallbackEvent& e) {
    if (e.port != port0 || e.outputs != 1) return;  // the first change only
    hookRuns.fetch_add(1);
    outputsSeen = GetOutputs(0);
    countSeen = GetConnectionCount(0);
    SetInputs(1, 0x0001, 0x0001);  // another device
    SetOutputs(0, 0x0002, 0x0002);  // the same device, nested
    Disconnect(0);
  });

  RunWithDeadline("SetOutputs with a callback that calls back", 10000,
                  [] { EXPECT_EQ(SetOutputs(0, 0x0001, 0x0001), 0); });
  EXPECT_EQ(hookRuns.load(), 1);
  EXPECT_EQ(outputsSeen.load(), 1);
  EXPECT_EQ(countSeen.load(), 1);
  EXPECT_EQ(GetInputs(1), 0x0001);
  EXPECT_EQ(GetOutputs(0), 0x0003);
  EXPECT_TRUE(client.WaitClosed(3000));
}

TEST(Callbacks, TheCallbackMayCallExportsOnLibraryThreads) {
  std::atomic<int> fromListener{0};
  std::atomic<int> fromWorker{0};
  Rig rig;
  const int port = rig.Port();
  Recorder().SetHook([&, port](const CallbackEvent& e) {
    if (e.port != port) return;
    if (e.connectionCount == 1 && e.outputs == 0) {
      // The listener reports the new client before it starts it: a change now must not harm
      // the connection that has no socket yet.
      fromListener.fetch_add(1);
      SetOutputs(0, 0x0080, 0x0080);
      GetConnectionCount(0);
    } else if ((e.outputs & 0x0004) != 0 && (e.inputs & 0x0001) == 0) {
      // A client's command, reported on its worker: drive the device and drop every client,
      // the reporting one included.
      fromWorker.fetch_add(1);
      SetInputs(0, 0x0001, 0x0001);
      Disconnect(0);
    }
  });

  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  auto greeting = client.ReadFrame();
  ASSERT_TRUE(greeting);
  ASSERT_EQ(greeting->type, 1);
  EXPECT_EQ(dralo_test::DecodeStatus(*greeting)->outputs, 0x80u);
  EXPECT_EQ(fromListener.load(), 1);
  ASSERT_TRUE(client.ReadFrameOfType(2));

  ASSERT_TRUE(client.Send(CloseOutput(3)));
  RequireWithin("the worker's callback", 10000, [] { return GetInputs(0) == 0x0001; });
  EXPECT_TRUE(client.WaitClosed(3000));
  RequireWithin("the removal", 10000, [] { return GetConnectionCount(0) == 0; });
  EXPECT_EQ(fromWorker.load(), 1);
  EXPECT_EQ(GetOutputs(0), 0x0084);
}

TEST(Callbacks, StopServerFromInsideTheCallbackIsRefused) {
  std::atomic<int> hostResult{-2};
  std::atomic<int> listenerResult{-2};
  Rig rig;
  const int port = rig.Port();
  Recorder().SetHook([&, port](const CallbackEvent& e) {
    if (e.port != port) return;
    if (e.outputs == 1) hostResult = StopServer();
    if (e.connectionCount == 1) listenerResult = StopServer();
  });

  RunWithDeadline("StopServer inside the callback", 10000,
                  [] { EXPECT_EQ(SetOutputs(0, 1, 1), 0); });
  EXPECT_EQ(hostResult.load(), -1);
  TestClient client;
  EXPECT_TRUE(ConnectGreeted(client, port));
  EXPECT_EQ(listenerResult.load(), -1);
  // Everything still runs.
  EXPECT_EQ(GetOutputs(0), 1);
  EXPECT_EQ(SetOutputs(0, 2, 2), 0);
  EXPECT_TRUE(client.ReadFrameOfType(2));
}

TEST(Callbacks, ConcurrentChangesAreEachCountedAndReportedOnce) {
  constexpr int kThreads = 4, kCycles = 250;
  std::atomic<int> reports{0};
  std::atomic<bool> stopReading{false};
  Rig rig;
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  Recorder().Clear();
  const int port = rig.Port();
  Recorder().SetHook([&, port](const CallbackEvent& e) {
    if (e.port == port) reports.fetch_add(1);
  });

  // The client drains its socket, so that every fan-out goes out at once.
  std::thread reader([&] {
    while (!stopReading.load()) client.ReadAvailable(5);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCycles; ++i) {
        SetInput(0, t, 1);
        SetOutput(0, t + 4, 1);
        SetInput(0, t, 0);
        SetOutput(0, t + 4, 0);
      }
    });
  }
  RunWithDeadline("the concurrent set operations", 120000, [&] {
    for (auto& th : threads) th.join();
  });
  stopReading = true;
  reader.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(GetInputCounter(0, t), kCycles) << "input " << t;
    EXPECT_GE(GetInputUsage(0, t), 0) << "input " << t;
    EXPECT_GE(GetOutputUsage(0, t + 4), 0) << "output " << t + 4;
  }
  EXPECT_EQ(GetInputs(0), 0);
  EXPECT_EQ(GetOutputs(0), 0);
  // Every call changed the word (each thread owns its channels), so each made one report.
  EXPECT_EQ(reports.load(), kThreads * kCycles * 4);
}

TEST(Restart, StopAndStartOnTheSamePortsLeaveNothingBehind) {
  ScopedTempCwd cwd(false);
  Recorder().Clear();
  SetServerInfoCallback(nullptr);
  ASSERT_EQ(SetPacing(0, 0), 0);
  const int threads = BaselineThreadCount();
  const int descriptors = dralo_test::OpenDescriptorCount();
  const int port = dralo_test::FreePortRange(2);
  ServerAddress address{"127.0.0.1", port};

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(StartServer(&address, 2), 0);
    TestClient first, second;
    ASSERT_TRUE(ConnectGreeted(first, port));
    ASSERT_TRUE(ConnectGreeted(second, port + 1));
    // A fresh device every time.
    EXPECT_EQ(GetOutputs(0), 0);
    EXPECT_EQ(SetOutputs(0, 1, 1), 0);
    auto status = first.ReadFrameOfType(1);
    ASSERT_TRUE(status);
    EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 1u);
    RunWithDeadline("StopServer", 10000, [] { EXPECT_EQ(StopServer(), 0); });
    EXPECT_TRUE(first.WaitClosed(3000));
    EXPECT_TRUE(second.WaitClosed(3000));
    EXPECT_EQ(GetOutputs(0), -1);
  }
  EXPECT_TRUE(dralo_test::WaitUntil([&] { return dralo_test::ThreadCount() == threads; }))
      << dralo_test::ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(
      dralo_test::WaitUntil([&] { return dralo_test::OpenDescriptorCount() == descriptors; }))
      << dralo_test::OpenDescriptorCount() << " descriptors, " << descriptors << " before";
  SetPacing(1000, 10);
}

}  // namespace
}  // namespace spine_test
