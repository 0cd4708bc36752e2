// Real clients on 127.0.0.1 against the listener and the connection list: greeting, logs,
// counts reported to the host, serial set-up, client close, Disconnect, a port in use, data that
// comes with a close, and a storm of clients against a busy host.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "spine_util.h"

namespace spine_test {
namespace {

using dralo_test::WaitUntil;

// These helpers build exact expected log messages as LogMessages returns them; `port` is the
// device's listening port.
std::string WaitingLine(int port) {
  return "127.0.0.1:" + std::to_string(port) + " Waiting for connections...";
}

std::string AcceptLine(int port) {
  return "Accepted connection from 127.0.0.1 on port " + std::to_string(port);
}

std::string DeviceLog(int port) { return "Simulator." + std::to_string(port) + ".log"; }

std::string ConnectionLog(int port) {
  return "Simulator.127.0.0.1." + std::to_string(port) + ".log";
}

// Seventy asterisks: the banner line that opens each connection's entry in its log.
const std::string kBanner(70, '*');

// The channel is 1-based on the wire, so CloseOutput(3) changes output bit 2, and DataWithClose
// expects outputs 0x0004.
Bytes CloseOutput(int channel) {
  return dralo_test::Frame({0x0A, 0x01, 0x00, static_cast<std::uint8_t>(channel)});
}

// Counts exact matches only; the comparison's bool adds 0 or 1.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

// Checks the greeting pair by type, CRC and payload size (101 and 11). It then checks that a quiet
// client receives nothing further.
TEST(Connections, OneClientIsGreetedLoggedAndLeftAlone) {
  Rig rig({.logs = true});
  const int port = rig.Port();
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  auto status = client.ReadFrame();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, 1);
  EXPECT_TRUE(status->crcOk);
  EXPECT_EQ(status->payload.size(), 101u);
  auto expansion = client.ReadFrame();
  ASSERT_TRUE(expansion);
  EXPECT_EQ(expansion->type, 2);
  EXPECT_TRUE(expansion->crcOk);
  EXPECT_EQ(expansion->payload.size(), 11u);

  // The count is reported from a library thread, so the test waits for the event rather than
  // reading events at once.
  EXPECT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 1; }));
  EXPECT_EQ(GetConnectionCount(0), 1);
  // A quiet client gets nothing more.
  EXPECT_TRUE(client.ReadAvailable(300).empty());

  // The device's log: a waiting line before each accept, the accept line after it.
  const std::vector<std::string> expected = {WaitingLine(port), AcceptLine(port),
                                             WaitingLine(port)};
  // Polled because the log can lag behind the client. The final waiting line shows the listener
  // went back to accepting.
  EXPECT_TRUE(WaitUntil([&] { return LogMessages(rig.Cwd(), DeviceLog(port)) == expected; }))
      << testing::PrintToString(LogMessages(rig.Cwd(), DeviceLog(port)));
  // The connection's log opens with the banner and the accept line.
  auto lines = LogMessages(rig.Cwd(), ConnectionLog(port));
  // Asserting the size first keeps lines[0] and lines[1] in range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], AcceptLine(port));
}

TEST(Connections, TwoClientsFromOneAddressShareOneLogAndBothGetEveryChange) {
  Rig rig({.logs = true});
  const int port = rig.Port();
  TestClient a, b;
  ASSERT_TRUE(ConnectGreeted(a, port));
  ASSERT_TRUE(ConnectGreeted(b, port));
  EXPECT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 2; }));
  EXPECT_EQ(GetConnectionCount(0), 2);

  // Each client must receive the status (outputs 0x10) and then the type-2 frame, in that order.
  EXPECT_EQ(SetOutputs(0, 0x0010, 0x0010), 0);
  for (TestClient* c : {&a, &b}) {
    auto status = c->ReadFrame();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->type, 1);
    EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 0x10u);
    auto expansion = c->ReadFrame();
    ASSERT_TRUE(expansion);
    EXPECT_EQ(expansion->type, 2);
  }

  auto lines = LogMessages(rig.Cwd(), ConnectionLog(port));
  EXPECT_EQ(Count(lines, kBanner), 2);
  EXPECT_EQ(Count(lines, AcceptLine(port)), 2);
  EXPECT_EQ(lines.front(), kBanner);
  auto deviceLines = LogMessages(rig.Cwd(), DeviceLog(port));
  EXPECT_EQ(Count(deviceLines, AcceptLine(port)), 2);
}

// A change on device 1 must reach only device 1's client; the 200 ms read on the other client must
// stay empty.
TEST(Connections, ClientsOfTwoDevicesAreKeptApart) {
  Rig rig({.count = 2, .logs = true});
  TestClient first, second;
  ASSERT_TRUE(ConnectGreeted(first, rig.Port(0)));
  ASSERT_TRUE(ConnectGreeted(second, rig.Port(1)));
  EXPECT_EQ(GetConnectionCount(0), 1);
  EXPECT_EQ(GetConnectionCount(1), 1);

  EXPECT_EQ(SetOutputs(1, 0x0001, 0x0001), 0);
  auto status = second.ReadFrameOfType(1);
  ASSERT_TRUE(status);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 1u);
  EXPECT_TRUE(first.ReadAvailable(200).empty());

  for (int i = 0; i < 2; ++i) {
    auto lines = LogMessages(rig.Cwd(), ConnectionLog(rig.Port(i)));
    EXPECT_EQ(Count(lines, kBanner), 1) << "device " << i;
    EXPECT_EQ(Count(lines, AcceptLine(rig.Port(i))), 1) << "device " << i;
    auto deviceLines = LogMessages(rig.Cwd(), DeviceLog(rig.Port(i)));
    ASSERT_FALSE(deviceLines.empty());
    EXPECT_EQ(deviceLines.front(), WaitingLine(rig.Port(i)));
  }
}

// Three clients one after another give seven device-log lines: waiting and accept three times,
// then a final waiting line.
TEST(Connections, WaitingLineComesBeforeEveryAccept) {
  Rig rig({.logs = true});
  const int port = rig.Port();
  for (int i = 0; i < 3; ++i) {
    TestClient client;
    ASSERT_TRUE(ConnectGreeted(client, port));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back(WaitingLine(port));
    expected.push_back(AcceptLine(port));
  }
  expected.push_back(WaitingLine(port));
  EXPECT_TRUE(WaitUntil([&] { return LogMessages(rig.Cwd(), DeviceLog(port)) == expected; }))
      << testing::PrintToString(LogMessages(rig.Cwd(), DeviceLog(port)));
}

// With a 300 ms greeting pause, the second client is accepted only after the first client's
// set-up. The bounds are lower bounds with 5 ms slack, e.g. b is greeted no earlier than 595 ms
// after start.
TEST(Connections, AClientArrivingDuringSetUpIsAcceptedAfterTheGreetingPause) {
  constexpr int kPauseMs = 300;
  std::atomic<std::int64_t> firstAccepted{0}, secondAccepted{0};
  Rig rig({.greetingMs = kPauseMs});
  const int port = rig.Port();
  Recorder().SetHook([&, port](const CallbackEvent& e) {
    if (e.port != port) return;
    // Only the first report of each count is timed; later reports with the same count do not
    // overwrite it.
    if (e.connectionCount == 1 && firstAccepted.load() == 0) firstAccepted = NowMs();
    if (e.connectionCount == 2 && secondAccepted.load() == 0) secondAccepted = NowMs();
  });

  TestClient a, b;
  const std::int64_t start = NowMs();
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(a.ReadGreeting(5000));
  const std::int64_t aGreeted = NowMs();
  ASSERT_TRUE(b.ReadGreeting(5000));
  const std::int64_t bGreeted = NowMs();

  // Lower bounds only: the second client waits for the first one's whole set-up.
  EXPECT_GE(aGreeted - start, kPauseMs - 5);
  ASSERT_GT(firstAccepted.load(), 0);
  ASSERT_GT(secondAccepted.load(), 0);
  EXPECT_GE(secondAccepted.load() - firstAccepted.load(), kPauseMs - 5);
  EXPECT_GE(bGreeted - start, 2 * kPauseMs - 5);
}

// The same 1000 and 10 that other tests restore with SetPacing; the 990 ms bound allows 10 ms of
// timer slack.
TEST(Connections, DefaultPacingGreetsAboutOneSecondAfterConnect) {
  Rig rig({.greetingMs = 1000, .parseMs = 10});
  TestClient client;
  const std::int64_t start = NowMs();
  ASSERT_TRUE(client.Connect(rig.Port()));
  ASSERT_TRUE(client.ReadGreeting(10000));
  EXPECT_GE(NowMs() - start, 990);
}

// The parameter is true for an abortive Reset and false for an orderly Close, named by the
// instantiation below.
class ClientClose : public testing::TestWithParam<bool> {};

TEST_P(ClientClose, IsReportedAndLogged) {
  const bool reset = GetParam();
  Rig rig({.logs = true});
  const int port = rig.Port();
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, port));
  ASSERT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 1; }));
  // Clearing after the count reaches 1 leaves only the removal, and exactly one report must
  // follow.
  Recorder().Clear();
  if (reset) {
    client.Reset();
  } else {
    client.Close();
  }
  EXPECT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 0; }));
  EXPECT_EQ(GetConnectionCount(0), 0);
  EXPECT_EQ(EventsOf(port).size(), 1u);
  // Only the orderly close is checked for the "Close Event" log line.
  if (!reset) {
    EXPECT_EQ(Count(LogMessages(rig.Cwd(), ConnectionLog(port)), "Close Event\n"), 1);
  }
  // The device goes on accepting.
  TestClient next;
  EXPECT_TRUE(ConnectGreeted(next, port));
}

INSTANTIATE_TEST_SUITE_P(Connections, ClientClose, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Reset" : "Close";
                         });

TEST(Connections, DisconnectClosesEveryClientAndEachRemovalIsReported) {
  Rig rig;
  const int port = rig.Port();
  TestClient a, b;
  ASSERT_TRUE(ConnectGreeted(a, port));
  ASSERT_TRUE(ConnectGreeted(b, port));
  ASSERT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.connectionCount == 2; }));
  Recorder().Clear();

  // A second Disconnect issued before the workers end must not add reports. The multiset accepts
  // the two removals (counts 1 and 0) in any order.
  EXPECT_EQ(Disconnect(0), 0);
  EXPECT_EQ(Disconnect(0), 0);  // before the workers have ended: nothing more happens
  // Promptly, not at the end of some long wait.
  EXPECT_TRUE(a.WaitClosed(2000));
  EXPECT_TRUE(b.WaitClosed(2000));
  EXPECT_TRUE(WaitUntil([] { return GetConnectionCount(0) == 0; }, 2000));
  // The sleep gives a stray extra report time to arrive before the events are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto events = EventsOf(port);
  ASSERT_EQ(events.size(), 2u);
  std::multiset<int> counts{events[0].connectionCount, events[1].connectionCount};
  EXPECT_EQ(counts, (std::multiset<int>{0, 1}));

  TestClient again;
  EXPECT_TRUE(ConnectGreeted(again, port));
  EXPECT_EQ(GetConnectionCount(0), 1);
}

// With no clients, Disconnect makes no report and leaves the outputs (0x0003) untouched.
TEST(Connections, DisconnectWithoutClientsChangesNothing) {
  Rig rig;
  EXPECT_EQ(SetOutputs(0, 0x0003, 0x0003), 0);
  Recorder().Clear();
  EXPECT_EQ(Disconnect(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Recorder().Events().empty());
  EXPECT_EQ(GetConnectionCount(0), 0);
  EXPECT_EQ(GetOutputs(0), 0x0003);
  TestClient client;
  EXPECT_TRUE(ConnectGreeted(client, rig.Port()));
}

// Who holds the port that a new device is started on.
enum class Holder { kTestSocket, kEarlierDevice };

// Supplies both the instance names and gtest's printout of the parameter through PrintTo.
const char* HolderName(Holder holder) {
  return holder == Holder::kTestSocket ? "HeldByTheTest" : "HeldByAnEarlierDevice";
}
void PrintTo(Holder holder, std::ostream* os) { *os << HolderName(holder); }

class PortInUse : public testing::TestWithParam<Holder> {};

// StartServer still returns 0 when the port is taken. The new device works for the host and
// reports 0 connections, and the bind failure goes to stdout.
TEST_P(PortInUse, TheDeviceCannotListenButStillWorksForTheHost) {
  const Holder holder = GetParam();
  ScopedTempCwd cwd(false);
  Recorder().Clear();
  Recorder().Install();
  ASSERT_EQ(SetPacing(0, 0), 0);

  // In the kTestSocket case the held port is the target. In the kEarlierDevice case a separate
  // port from FreePortRange is first taken by an earlier device.
  HeldPort held;
  TestClient earlierClient;
  int port = held.Port();
  int earlierId = -1;
  if (holder == Holder::kEarlierDevice) {
    port = dralo_test::FreePortRange(1);
    ServerAddress first{"127.0.0.1", port};
    ASSERT_EQ(StartServer(&first, 1), 0);
    ASSERT_TRUE(ConnectGreeted(earlierClient, port));
    earlierId = EventsOf(port).front().id;
  }
  ASSERT_GT(port, 0);

  // Stdout is captured from before StartServer until after StopServer, so every line the library
  // prints for the failed listen is caught.
  testing::internal::CaptureStdout();
  ServerAddress address{"127.0.0.1", port};
  EXPECT_EQ(StartServer(&address, 1), 0);
  Recorder().Clear();
  EXPECT_EQ(SetOutputs(0, 0x0001, 0x0001), 0);
  auto events = Recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].port, port);
  EXPECT_EQ(events[0].connectionCount, 0);
  EXPECT_EQ(events[0].outputs, 1);
  if (holder == Holder::kEarlierDevice) {
    EXPECT_EQ(events[0].id, earlierId + 1);
  }
  EXPECT_EQ(GetOutputs(0), 1);

  // A new client reaches whoever holds the port, never the new device.
  TestClient client;
  // For an earlier device, the greeting shows outputs 0, which is that device's state rather than
  // the new device's 1, and its existing client receives nothing.
  EXPECT_TRUE(client.Connect(port));
  if (holder == Holder::kEarlierDevice) {
    auto greeting = client.ReadFrame();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(dralo_test::DecodeStatus(*greeting)->outputs, 0u);
    EXPECT_TRUE(earlierClient.ReadAvailable(100).empty());
  }
  // The pause lets any mistaken connection to the new device show up before its count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(GetConnectionCount(0), 0);

  RunWithDeadline("StopServer", 10000, [] { EXPECT_EQ(StopServer(), 0); });
  const std::string out = testing::internal::GetCapturedStdout();
  // "<code> bind() failed", then "<code> establish listener" after an empty line.
  const std::string code = std::to_string(EADDRINUSE);
  const std::string expected = code + " bind() failed\n\n" + code + " establish listener\n";
  const std::size_t at = out.find(expected);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out;
  // Restores the pacing that Rig-less tests changed to zero.
  SetPacing(1000, 10);
}

INSTANTIATE_TEST_SUITE_P(Connections, PortInUse,
                         testing::Values(Holder::kTestSocket, Holder::kEarlierDevice),
                         [](const testing::TestParamInfo<Holder>& info) {
                           return std::string(HolderName(info.param));
                         });

class DataWithClose : public testing::TestWithParam<bool> {};

// A command sent just before Close or ShutdownWrite must still be applied (outputs 0x0004) and
// reported before the connection is removed.
TEST_P(DataWithClose, IsStillHandled) {
  const bool fullClose = GetParam();
  Rig rig;
  const int port = rig.Port();
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, port));
  ASSERT_TRUE(client.Send(CloseOutput(3)));
  if (fullClose) {
    client.Close();
  } else {
    client.ShutdownWrite();
  }
  EXPECT_TRUE(WaitUntil([] { return GetOutputs(0) == 0x0004; }, 3000))
      << "the command that came with the close was lost";
  EXPECT_TRUE(Recorder().WaitFor(
      [port](const CallbackEvent& e) { return e.port == port && e.outputs == 0x0004; }));
  EXPECT_TRUE(WaitUntil([] { return GetConnectionCount(0) == 0; }, 3000));
}

INSTANTIATE_TEST_SUITE_P(Connections, DataWithClose, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Close" : "ShutdownWrite";
                         });

// A client being set up on the listener while the host changes outputs and disconnects: the
// listener must never wait for the device lock while it holds the new connection's lock, which
// every fan-out and Disconnect take in the other order.
TEST(Connections, HostChangesWhileClientsAreSetUpDoNotDeadlock) {
  // The rig runs without the callback. The host toggles output 1 and calls Disconnect every eighth
  // pass, stopping at 1000000 passes or when `stop` is set.
  std::atomic<bool> stop{false};
  Rig rig({.callback = false});
  const int port = rig.Port();
  std::thread host([&stop] {
    for (int k = 0; k < 1000000 && !stop.load(); ++k) {
      SetOutputs(0, 0x0001, k & 1);
      if (k % 8 == 0) Disconnect(0);
    }
  });
  // Each of the 100 clients gets 5 s to connect; RunWithDeadline turns a deadlock into a failure
  // rather than a hang.
  RunWithDeadline("clients connecting during host changes", 30000, [port] {
    for (int i = 0; i < 100; ++i) {
      TestClient c;
      EXPECT_TRUE(c.Connect(port, 5000));
      c.ReadGreeting(1000);  // may be cut short by the host's Disconnect
    }
  });
  stop = true;
  // Joined under a deadline so that a host thread stuck inside the library fails the test.
  RunWithDeadline("the host loop", 30000, [&host] { host.join(); });
}

TEST(Connections, ClientsComingAndGoingWhileTheHostDisconnectsLeaveNothingBehind) {
  ScopedTempCwd outer(false);
  // Baselines are taken before the Rig, and idle counts once it runs. The storm must return to the
  // idle counts, and leaving the scope must return to the baselines.
  const int threadsBefore = BaselineThreadCount();
  const int descriptorsBefore = dralo_test::OpenDescriptorCount();
  std::atomic<bool> clientsDone{false};
  std::atomic<int> connected{0};
  {
    Rig rig;
    const int port = rig.Port();
    const int threadsIdle = dralo_test::ThreadCount();
    const int descriptorsIdle = dralo_test::OpenDescriptorCount();

    constexpr int kClientThreads = 3, kRounds = 40;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
      clients.emplace_back([t, port, &connected] {
        for (int i = 0; i < kRounds; ++i) {
          TestClient c;
          if (!c.Connect(port, 5000)) continue;
          connected.fetch_add(1);
          // (t + i) % 4 rotates the ways a client leaves, e.g. t=1, i=2 gives 3, which sends a
          // command and then resets.
          switch ((t + i) % 4) {
            case 0:
              c.Close();
              break;
            case 1:
              c.Reset();
              break;
            case 2:
              c.ReadGreeting(1000);
              c.Close();
              break;
            default:
              // 1 + i % 8 keeps the wire channel within 1..8.
              c.Send(CloseOutput(1 + i % 8));
              c.Reset();
              break;
          }
        }
      });
    }
    // Every 500 µs the host disconnects everyone, writes the low 8 bits of k to outputs 1..8,
    // toggles input 1 and reads the count.
    std::thread host([&clientsDone] {
      for (int k = 0; k < 200000 && !clientsDone.load(); ++k) {
        Disconnect(0);
        SetOutputs(0, 0x00FF, k & 0xFF);
        SetInputs(0, 0x0001, k & 1);
        GetConnectionCount(0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    RunWithDeadline("the clients", 120000, [&] {
      for (auto& c : clients) c.join();
    });
    clientsDone = true;
    RunWithDeadline("the host loop", 30000, [&] { host.join(); });
    // Every one of the 3 × 40 connects must succeed, since a failed connect is skipped without
    // counting.
    EXPECT_EQ(connected.load(), kClientThreads * kRounds);

    // Once the storm ends, connections, worker threads and sockets must all drop back to their
    // idle values.
    EXPECT_TRUE(WaitUntil([] { return GetConnectionCount(0) == 0; }, 10000))
        << GetConnectionCount(0) << " connections left";
    EXPECT_TRUE(WaitUntil([&] { return dralo_test::ThreadCount() == threadsIdle; }, 10000))
        << dralo_test::ThreadCount() << " threads, " << threadsIdle << " when idle";
    EXPECT_TRUE(
        WaitUntil([&] { return dralo_test::OpenDescriptorCount() == descriptorsIdle; }, 10000))
        << dralo_test::OpenDescriptorCount() << " descriptors, " << descriptorsIdle
        << " when idle";
    // The listener survived the storm.
    TestClient last;
    // The listener must still accept and greet after the storm.
    EXPECT_TRUE(ConnectGreeted(last, port));
  }
  // With the Rig destroyed at the end of the block, threads and descriptors must return to their
  // pre-rig counts.
  EXPECT_TRUE(WaitUntil([&] { return dralo_test::ThreadCount() == threadsBefore; }, 10000));
  EXPECT_TRUE(WaitUntil(
      [&] { return dralo_test::OpenDescriptorCount() == descriptorsBefore; }, 10000));
}

}  // namespace
}  // namespace spine_test
