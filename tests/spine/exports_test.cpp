// The exported interface and the device registry as a host sees them: results without devices,
// StartServer's arguments, index arithmetic over consecutive ports, channel numbers modulo 32,
// the stored channel counts, the callback a device keeps, and a second StartServer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <atomic>
#include <string>
#include <vector>

#include "spine_util.h"

namespace spine_test {
namespace {

// Each entry fixes every argument except the device index to a value a live device would accept
// (channel 0, mask 1, count 16), so a result of -1 can only come from the index. The result is
// widened to long long so that int and long long exports compare the same way.
struct DeviceExport {
  const char* name;
  std::function<long long(int device)> call;
};

// Every export that takes a device index.
const std::vector<DeviceExport>& DeviceExports() {
  // A function-local static, built once on first use and shared by every test in this file.
  static const std::vector<DeviceExport> exports = {
      {"GetInput", [](int d) { return GetInput(d, 0); }},
      {"GetInputCount", [](int d) { return GetInputCount(d); }},
      {"GetInputs", [](int d) { return GetInputs(d); }},
      {"GetOutput", [](int d) { return GetOutput(d, 0); }},
      {"GetOutputCount", [](int d) { return GetOutputCount(d); }},
      {"GetOutputs", [](int d) { return GetOutputs(d); }},
      {"SetInput", [](int d) { return SetInput(d, 0, 1); }},
      {"SetInputCount", [](int d) { return SetInputCount(d, 16); }},
      {"SetInputs", [](int d) { return SetInputs(d, 1, 1); }},
      {"SetOutput", [](int d) { return SetOutput(d, 0, 1); }},
      {"SetOutputCount", [](int d) { return SetOutputCount(d, 16); }},
      {"SetOutputs", [](int d) { return SetOutputs(d, 1, 1); }},
      {"Disconnect", [](int d) { return Disconnect(d); }},
      {"GetInputCounter", [](int d) { return GetInputCounter(d, 0); }},
      {"GetInputUsage", [](int d) { return GetInputUsage(d, 0); }},
      {"GetOutputUsage", [](int d) { return GetOutputUsage(d, 0); }},
      {"GetConnectionCount", [](int d) { return GetConnectionCount(d); }},
  };
  return exports;
}

// Each export must answer -1 for an index that names no device; the failure message carries the
// export name and the index.
void ExpectNoDevice(int index) {
  for (const DeviceExport& e : DeviceExports()) {
    EXPECT_EQ(e.call(index), -1) << e.name << "(" << index << ")";
  }
}

// True only if a connection to the port succeeds; the tests use it to show that no device took a
// port.
bool Listening(int port) {
  TestClient probe;
  return probe.Connect(port, 0);
}

TEST(Exports, EveryDeviceExportFailsWithoutDevices) {
  ScopedTempCwd cwd(false);
  // Index 65535 and -1 probe both ends beyond any device, before any run has started.
  for (int index : {0, 1, -1, 65535}) ExpectNoDevice(index);
  {
    Rig rig({.count = 2});
    // A 0 here shows that index 1 named a live device inside the block, so the -1 results
    // afterwards come from the stopped run and not from a bad index.
    EXPECT_EQ(GetInputs(1), 0);
  }
  // The same once a run has been stopped.
  for (int index : {0, 1, -1}) ExpectNoDevice(index);
}

TEST(Exports, StartWithCountZeroWritesTheStartLineAndCreatesNothing) {
  ScopedTempCwd cwd(true);
  // The count is taken before StartServer so the later equality shows that count zero started no
  // thread.
  const int threads = BaselineThreadCount();
  const int port = dralo_test::FreePortRange(1);
  ServerAddress address{"127.0.0.1", port};
  testing::internal::CaptureStdout();
  EXPECT_EQ(StartServer(&address, 0), 0);
  // The whole captured output must be exactly this line and its newline, nothing more.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting DRALO Simulator Server!\n");

  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/Simulator.log"), "Starting DRALO Simulator Server!"))
      << cwd.ReadFile("logs/Simulator.log");
  EXPECT_EQ(dralo_test::ThreadCount(), threads);
  EXPECT_FALSE(Listening(port));
  for (int index : {0, 1, -1}) ExpectNoDevice(index);
  EXPECT_EQ(StopServer(), 0);
}

// One refused or empty start: the arguments given to StartServer and the result expected from it.
struct RefusedStart {
  const char* name;
  bool nullAddress;
  const char* ip;
  int count;
  int result;
  int writesStartLine;  // 1 yes, 0 no, -1 either
};

void PrintTo(const RefusedStart& row, std::ostream* os) { *os << row.name; }

class StartServerArguments : public testing::TestWithParam<RefusedStart> {};

TEST_P(StartServerArguments, CreateNoDevice) {
  const RefusedStart& row = GetParam();
  ScopedTempCwd cwd(true);
  const int threads = BaselineThreadCount();
  // Two ports, so a start that wrongly honoured count 2 would listen on the base port; only the
  // base is probed.
  const int port = dralo_test::FreePortRange(2);
  ServerAddress address{row.ip, port};
  // A null address is passed instead of &address; the address itself may also carry a null ip.
  EXPECT_EQ(StartServer(row.nullAddress ? nullptr : &address, row.count), row.result);
  // Rows marked -1 leave the log file unchecked, since either outcome is accepted there.
  if (row.writesStartLine >= 0) {
    EXPECT_EQ(cwd.Exists("logs/Simulator.log"), row.writesStartLine == 1);
  }
  EXPECT_EQ(dralo_test::ThreadCount(), threads);
  EXPECT_FALSE(Listening(port));
  for (int index : {0, 1, -1}) ExpectNoDevice(index);
  EXPECT_EQ(StopServer(), 0);
}

// A null address or a null ip gives -1 and no log file. A negative count, down to INT32_MIN, gives
// 0 and behaves like count zero.
INSTANTIATE_TEST_SUITE_P(
    Exports, StartServerArguments,
    testing::Values(RefusedStart{"NullAddress", true, "127.0.0.1", 2, -1, 0},
                    RefusedStart{"NullIp", false, nullptr, 2, -1, 0},
                    RefusedStart{"NegativeCount", false, "127.0.0.1", -1, 0, -1},
                    RefusedStart{"MostNegativeCount", false, "127.0.0.1", INT32_MIN, 0, -1}),
    [](const testing::TestParamInfo<RefusedStart>& info) { return info.param.name; });

TEST(Exports, DevicesListenOnConsecutivePortsAndIndicesCountFromTheBase) {
  Rig rig({.count = 3});
  // The first callback event of each device, kept so that the ids can be compared.
  std::vector<CallbackEvent> up;
  // The clients stay connected, so that no removal reports come in later.
  std::vector<TestClient> clients(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ConnectGreeted(clients[i], rig.Port(i))) << "device " << i;
    // Events recorded for that port; the front one is the earliest, the report that the device
    // listens.
    auto events = EventsOf(rig.Port(i));
    ASSERT_FALSE(events.empty());
    up.push_back(events.front());
  }
  // Ids follow the order of creation.
  EXPECT_EQ(up[1].id, up[0].id + 1);
  // With three devices the ids run id, id+1, id+2; a gap or a reordering fails here.
  EXPECT_EQ(up[2].id, up[0].id + 2);

  // Index i drives exactly the device on base port + i.
  for (int i = 0; i < 3; ++i) {
    // Cleared for each index, so the single event left belongs to this one call.
    Recorder().Clear();
    // Device i gets only bit i. A wrong index-to-port mapping shows up both in the port of the
    // event and in the words read back below.
    EXPECT_EQ(SetOutputs(i, 1 << i, 1 << i), 0);
    auto events = Recorder().Events();
    ASSERT_EQ(events.size(), 1u) << "device " << i;
    EXPECT_EQ(events[0].port, rig.Port(i));
    EXPECT_EQ(events[0].outputs, 1 << i);
  }
  // Each word holds only its own bit, so no call reached another device.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetOutputs(i), 1 << i);
  // 3 is one past the last device; 100 and -1 are far outside the range.
  for (int index : {3, -1, 100}) ExpectNoDevice(index);
}

// One step of a channel sequence on one device: the export call and the word afterwards.
struct ChannelStep {
  int channel;
  int state;
  int wordAfter;
};

struct ChannelSide {
  const char* name;
  int (*set)(int, int, int);
  int (*get)(int, int);
  int (*word)(int);
};

void PrintTo(const ChannelSide& side, std::ostream* os) { *os << side.name; }

class ChannelNumbers : public testing::TestWithParam<ChannelSide> {};

TEST_P(ChannelNumbers, UseTheChannelModulo32AndBitZeroOfTheState) {
  const ChannelSide& side = GetParam();
  Rig rig({.callback = false});
  // The channel is reduced modulo 32 with a non-negative result, and only bit 0 of the state
  // counts. For example, -30 gives 2 and 47 gives 15, which is bit 0x8000.
  const ChannelStep steps[] = {
      {35, 1, 0x0008},   // 35 mod 32 = 3
      {2, 1, 0x000C},    //
      {2, 2, 0x0008},    // state 2: bit 0 clear, so off
      {2, 3, 0x000C},    // state 3: on
      {-30, 0, 0x0008},  // -30 mod 32 = 2
      {-29, 0, 0x0000},  // -29 mod 32 = 3
      {47, 5, 0x8000},   // 47 mod 32 = 15, state 5 has bit 0 set
      {15, 4, 0x0000},
  };
  for (const ChannelStep& s : steps) {
    EXPECT_EQ(side.set(0, s.channel, s.state), 0);
    EXPECT_EQ(side.word(0), s.wordAfter) << side.name << "(0, " << s.channel << ", " << s.state << ")";
    // The read uses the same unreduced channel number, so it also checks that the read side
    // reduces modulo 32.
    EXPECT_EQ(side.get(0, s.channel), s.state & 1) << "reading channel " << s.channel;
  }
  // Channel 3 was switched off by the -29 step, so 35 reads 0 before it is set again.
  EXPECT_EQ(side.get(0, 35), 0);
  EXPECT_EQ(side.set(0, 35, 1), 0);
  EXPECT_EQ(side.get(0, 3), 1);
  EXPECT_EQ(side.get(0, 35), 1);
  // 67 mod 32 is also 3.
  EXPECT_EQ(side.get(0, 67), 1);
}

INSTANTIATE_TEST_SUITE_P(Exports, ChannelNumbers,
                         testing::Values(ChannelSide{"SetInput", &SetInput, &GetInput, &GetInputs},
                                         ChannelSide{"SetOutput", &SetOutput, &GetOutput,
                                                     &GetOutputs}),
                         [](const testing::TestParamInfo<ChannelSide>& info) {
                           // The generator returns std::string, so the char pointer is converted
                           // explicitly.
                           return std::string(info.param.name);
                         });

TEST(Exports, ChannelCountsAreStoredAsGivenAndSendNothing) {
  Rig rig;
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  EXPECT_EQ(SetInputs(0, 0x0005, 0x0005), 0);
  EXPECT_EQ(SetOutputs(0, 0x0003, 0x0003), 0);
  // The output change sends a status frame and then an expansion frame. Reading up to type 2
  // drains both frames, so the later emptiness check sees only what the count changes send.
  ASSERT_TRUE(client.ReadFrameOfType(2)) << "the output change did not arrive";
  Recorder().Clear();

  // 0, -5 and 100 are stored as given, with no clamping; outputs use count+1 so the two stored
  // values differ.
  for (int count : {16, 0, -5, 100, 9}) {
    EXPECT_EQ(SetInputCount(0, count), 0);
    EXPECT_EQ(SetOutputCount(0, count + 1), 0);
    EXPECT_EQ(GetInputCount(0), count);
    EXPECT_EQ(GetOutputCount(0), count + 1);
  }
  EXPECT_EQ(GetInputs(0), 0x0005);
  EXPECT_EQ(GetOutputs(0), 0x0003);
  // Changing a count alone is no change: it raises no callback event and sends no frame.
  EXPECT_TRUE(Recorder().Events().empty());
  EXPECT_TRUE(client.ReadAvailable(200).empty());

  // The next expansion message describes inputs and outputs 9-16.
  EXPECT_EQ(SetInputCount(0, 16), 0);
  EXPECT_EQ(SetOutputCount(0, 16), 0);
  // Mask 0x0100 is bit 8, which is output 9 counted from 1, so it falls in the expansion range.
  EXPECT_EQ(SetOutputs(0, 0x0100, 0x0100), 0);
  auto status = client.ReadFrame();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, 1);
  auto expansion = client.ReadFrame();
  ASSERT_TRUE(expansion);
  ASSERT_EQ(expansion->type, 2);
  // The offsets follow the layout named in the comments: byte 1 holds the input count, and the
  // outputs block starts 64 bytes later, with output 9's state at 3 + 64.
  ASSERT_EQ(expansion->payload.size(), 83u);
  EXPECT_EQ(expansion->payload[1], 8);        // inputs 9-16
  EXPECT_EQ(expansion->payload[2 + 64], 8);   // outputs 9-16
  EXPECT_EQ(expansion->payload[3 + 64], 1);   // output 9 is on
  EXPECT_EQ(expansion->payload[4 + 64], 0);   // output 10 is off
}

// A second callback function, to tell two registrations apart.
std::atomic<int> g_otherCallbackCalls{0};
// The count is atomic because the library calls it on its own threads while the test reads it.
void DRALO_CALLBACK OtherCallback(ServerInfo*) { g_otherCallbackCalls.fetch_add(1); }

TEST(Exports, ALaterCallbackReachesOnlyLaterDevices) {
  // The counter is a global and outlives each test, so it is reset here.
  g_otherCallbackCalls = 0;
  Rig rig({.count = 1, .callback = false});
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  // Registered after the device was created without a callback, so this device must never call it.
  EXPECT_EQ(SetServerInfoCallback(&OtherCallback), 0);
  EXPECT_EQ(SetOutputs(0, 1, 1), 0);
  client.Close();
  // The test waits for the disconnect so that any removal report would already have been made
  // before the count is checked.
  EXPECT_TRUE(dralo_test::WaitUntil([] { return GetConnectionCount(0) == 0; }));
  EXPECT_EQ(g_otherCallbackCalls.load(), 0) << "a device without a callback reported";

  // A device created now keeps the callback it was given, whatever is registered later.
  const int port = dralo_test::FreePortRange(1);
  ServerAddress address{"127.0.0.1", port};
  // The new base port makes index 0 name this new device from here on.
  ASSERT_EQ(StartServer(&address, 1), 0);
  // The recorder is installed only after the start, so the new device keeps OtherCallback and the
  // recorder stays empty to the end.
  Recorder().Install();
  ASSERT_TRUE(dralo_test::WaitUntil([] { return g_otherCallbackCalls.load() >= 1; }))
      << "the new device did not report that it listens";
  const int before = g_otherCallbackCalls.load();
  EXPECT_EQ(SetOutputs(0, 2, 2), 0);
  // One output change gives exactly one call.
  EXPECT_EQ(g_otherCallbackCalls.load(), before + 1);
  // Clearing the registration does not take the callback away from a device that already holds it.
  EXPECT_EQ(SetServerInfoCallback(nullptr), 0);
  EXPECT_EQ(SetOutputs(0, 2, 0), 0);
  EXPECT_EQ(g_otherCallbackCalls.load(), before + 2);
  EXPECT_TRUE(Recorder().Events().empty());
}

TEST(Exports, ASecondStartServerMovesTheBaseAndKeepsEarlierDevicesServing) {
  Rig rig({.count = 2, .logs = true});
  const int p = rig.Port();
  int q = 0;
  // Up to 100 tries for a base port whose two-port range neither overlaps nor touches [p, p+1].
  for (int attempt = 0; attempt < 100; ++attempt) {
    q = dralo_test::FreePortRange(2);
    // The test accepts q >= p + 3, or q + 1 <= p - 2.
    if (q > p + 2 || q + 2 < p) break;
  }
  // Fails if no disjoint range was found in 100 tries.
  ASSERT_TRUE(q > p + 2 || q + 2 < p);
  TestClient onP;
  ASSERT_TRUE(ConnectGreeted(onP, p));
  const int idP = EventsOf(p).front().id;

  ServerAddress address{"127.0.0.1", q};
  ASSERT_EQ(StartServer(&address, 2), 0);
  for (int port : {q, q + 1}) {
    ASSERT_TRUE(Recorder().WaitFor([port](const CallbackEvent& e) { return e.port == port; }));
  }
  // Ids continue the device counter.
  EXPECT_EQ(EventsOf(q).front().id, idP + 2);
  EXPECT_EQ(EventsOf(q + 1).front().id, idP + 3);

  Recorder().Clear();
  EXPECT_EQ(SetOutputs(0, 1, 1), 0);
  EXPECT_EQ(SetOutputs(1, 2, 2), 0);
  // Indices count from the newest base, so the old device on p is reached with p - q; for example,
  // p = 5000 and q = 6000 give index -1000.
  EXPECT_EQ(SetOutputs(p - q, 4, 4), 0);
  auto events = Recorder().Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].port, q);
  EXPECT_EQ(events[1].port, q + 1);
  EXPECT_EQ(events[2].port, p);
  // The other old device, on p + 1, was not touched.
  EXPECT_EQ(GetOutputs(p + 1 - q), 0);

  // The devices of the first call still serve their clients, old and new.
  auto status = onP.ReadFrameOfType(1);
  ASSERT_TRUE(status);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 4u);
  TestClient onP1;
  EXPECT_TRUE(ConnectGreeted(onP1, p + 1));

  // Each StartServer writes one start line, so two calls give exactly two lines.
  auto starts = LogMessages(rig.Cwd(), "Simulator.log");
  EXPECT_EQ(starts, (std::vector<std::string>{"Starting DRALO Simulator Server!",
                                              "Starting DRALO Simulator Server!"}));
}

}  // namespace
}  // namespace spine_test
