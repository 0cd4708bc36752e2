// Output pulses, end to end: a client on 127.0.0.1 sends pulse commands, and the device's
// output history (from the host callback) and the client's status messages show each pulse
// applied and restored, strictly one after another.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "DraloSimulator.h"
#include "device/dralo.h"
#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::Cmd;
using dralo_test::Bytes;
using dralo_test::CallbackRecorder;
using dralo_test::Frame;
using dralo_test::ScopedServer;
using dralo_test::ScopedTempCwd;
using dralo_test::TestClient;
using dralo_test::WaitUntil;

Bytes PulseOne(int channel, std::uint32_t ms) {
  return Frame(Cmd({10, 6, channel >> 8, channel & 0xFF, static_cast<int>(ms >> 24),
                    static_cast<int>(ms >> 16 & 0xFF), static_cast<int>(ms >> 8 & 0xFF),
                    static_cast<int>(ms & 0xFF)}));
}

Bytes PulseMask(int mask, int states, std::uint32_t ms) {
  return Frame(
      Cmd({10, 7, mask, states, static_cast<int>(ms >> 24), static_cast<int>(ms >> 16 & 0xFF),
           static_cast<int>(ms >> 8 & 0xFF), static_cast<int>(ms & 0xFF)}));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallbackRecorder::Instance().Clear();
    CallbackRecorder::Instance().Install();
    m_server = std::make_unique<ScopedServer>(1);
    ASSERT_TRUE(m_client.Connect(m_server->BasePort()));
    ASSERT_TRUE(m_client.ReadGreeting());
  }
  void TearDown() override {
    m_client.Close();
    m_server.reset();
    SetServerInfoCallback(nullptr);
    CallbackRecorder::Instance().Clear();
  }

  // The device's output word after each reported change, repeats folded.
  std::vector<int> History() {
    std::vector<int> h;
    for (const auto& e : CallbackRecorder::Instance().Events()) {
      if (e.port != m_server->BasePort()) continue;
      if (h.empty() || h.back() != e.outputs) h.push_back(e.outputs);
    }
    return h;
  }
  bool WaitHistory(const std::vector<int>& expected, int timeoutMs = 10000) {
    bool ok = WaitUntil([&] { return History() == expected; }, timeoutMs);
    if (!ok) {
      std::string seen;
      for (int v : History()) seen += std::to_string(v) + " ";
      ADD_FAILURE() << "history: " << seen;
    }
    return ok;
  }
  bool HistoryContains(int outputs) {
    for (int v : History()) {
      if (v == outputs) return true;
    }
    return false;
  }
  // Outputs 1-8 of the next `count` type-1 messages the client receives.
  std::vector<int> StatusOutputs(int count) {
    std::vector<int> out;
    while (static_cast<int>(out.size()) < count) {
      auto f = m_client.ReadFrameOfType(1, 10000);
      if (!f) break;
      auto s = dralo_test::DecodeStatus(*f);
      if (!s) break;
      out.push_back(static_cast<int>(s->outputs));
    }
    return out;
  }

  ScopedTempCwd m_cwd{/*withLogs=*/false};
  std::unique_ptr<ScopedServer> m_server;
  TestClient m_client;
};

TEST_F(PulseTest, SingleOutputGoesOnAndBackOff) {
  ASSERT_TRUE(m_client.Send(PulseOne(1, 50)));
  EXPECT_EQ(StatusOutputs(2), (std::vector<int>{0x01, 0x00}));
  WaitHistory({0x00, 0x01, 0x00});
}

TEST_F(PulseTest, SingleOutputThatIsOnGoesOffAndBackOn) {
  SetOutputs(0, 0x01, 0x01);
  ASSERT_TRUE(m_client.Send(PulseOne(1, 50)));
  EXPECT_EQ(StatusOutputs(3), (std::vector<int>{0x01, 0x00, 0x01}));
  WaitHistory({0x00, 0x01, 0x00, 0x01});
}

TEST_F(PulseTest, PulsesRunOneAfterAnotherInQueueOrder) {
  ASSERT_TRUE(m_client.Send(Cat({PulseOne(1, 100), PulseOne(2, 100)})));
  EXPECT_EQ(StatusOutputs(4), (std::vector<int>{0x01, 0x00, 0x02, 0x00}));
  WaitHistory({0x00, 0x01, 0x00, 0x02, 0x00});
}

TEST_F(PulseTest, MaskPulseDrivesOutputsOneToEightOnly) {
  SetOutputs(0, 0xFFFF, 0xFE00);  // outputs 10-16 on, output 9 off
  // Narrow layout, then the wide layout whose mask also names output 9.
  ASSERT_TRUE(m_client.Send(
      Cat({PulseMask(0x80, 0x80, 30), Frame(Cmd({10, 7, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 30}))})));
  WaitHistory({0x0000, 0xFE00, 0xFE80, 0xFE00, 0xFE80, 0xFE00});
}

TEST_F(PulseTest, RestorePutsMaskedOutputsBackWhateverAClientDidMeanwhile) {
  ASSERT_TRUE(m_client.Send(PulseMask(0x01, 0x01, 800)));
  ASSERT_TRUE(WaitUntil([&] { return HistoryContains(0x01); }, 10000));
  // During the pulse: close output 3 (outside the mask) and open output 1 (inside it); then
  // queue a pulse of output 5 that runs only after the first pulse's restore.
  ASSERT_TRUE(m_client.Send(
      Cat({Frame(Cmd({10, 1, 0, 3})), Frame(Cmd({10, 2, 0, 1})), PulseMask(0x10, 0x10, 0)})));
  // Output 1 stays off after the restore (its state before the pulse); output 3 stays on.
  WaitHistory({0x00, 0x01, 0x05, 0x04, 0x14, 0x04});
  EXPECT_EQ(GetOutputs(0), 0x04);
}

TEST_F(PulseTest, PulseOfAnOutputAboveEightHoldsUpTheQueue) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_client.Send(Cat({PulseOne(9, 300), PulseOne(1, 0)})));
  ASSERT_TRUE(WaitUntil([&] { return HistoryContains(0x01); }, 10000));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  EXPECT_GE(waited, 290);
  WaitHistory({0x00, 0x01, 0x00});  // output 9 never changed
}

TEST_F(PulseTest, PulseOfFortyNineDaysDoesNotHoldUpStopServer) {
  ASSERT_TRUE(m_client.Send(PulseOne(1, 0xFFFFFFFFu)));  // -1 ms: about 49.7 days
  ASSERT_TRUE(WaitUntil([] { return GetOutputs(0) == 0x01; }, 10000));
  m_client.Close();
  {
    dralo_proto_test::Watchdog watchdog("StopServer during a long pulse", 10000);
    StopServer();
  }
  EXPECT_EQ(GetOutputs(0), -1);
}

TEST(PulseQueue, HoldsThirtyOneRequestsIncludingTheRunningOne) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  dralo::CDralo device(ServerAddress{"127.0.0.1", 0}, 0);
  ASSERT_TRUE(device.Start(nullptr));
  ASSERT_EQ(device.QueuePulse(0x01, 0x01, 1500), 0);
  ASSERT_TRUE(WaitUntil([&] { return device.GetOutputs() == 0x01; }, 10000));
  // The first request is running and keeps its slot until it has been restored.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(device.QueuePulse(0, 0, 0), 0) << i;
  EXPECT_EQ(device.QueuePulse(0, 0, 0), -1);
  EXPECT_EQ(device.GetOutputs(), 0x01);
  // Once the first has been restored there is room again.
  EXPECT_TRUE(WaitUntil([&] { return device.QueuePulse(0, 0, 0) == 0; }, 10000));
  EXPECT_EQ(device.GetOutputs(), 0x00);
  device.Stop();
}

}  // namespace
