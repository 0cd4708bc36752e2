// The I/O model of one device seen through the exports: what counts as a change, rising edges
// and usage meters, the expansion channels, and the fan-out of every change to the clients and
// the host.
#include <gtest/gtest.h>

#include <thread>

#include "spine_util.h"

namespace spine_test {
namespace {

using std::chrono::milliseconds;

// One on-period of a channel, timed from outside: the library reads its clock somewhere between
// `before` and `after` of each edge, so the meter must lie between the shortest and the longest
// period those bounds allow (1 ms more either way for the millisecond rounding of two clocks).
struct TimedPeriod {
  std::int64_t onBefore = 0, onAfter = 0, offBefore = 0, offAfter = 0;
  std::int64_t Shortest() const { return offBefore - onAfter - 1; }
  std::int64_t Longest() const { return offAfter - onBefore + 1; }
};

template <typename SetFn>
TimedPeriod OnePeriod(SetFn set, int channel, int onMs) {
  TimedPeriod t;
  t.onBefore = NowMs();
  EXPECT_EQ(set(0, 1 << channel, 1 << channel), 0);
  t.onAfter = NowMs();
  std::this_thread::sleep_for(milliseconds(onMs));
  t.offBefore = NowMs();
  EXPECT_EQ(set(0, 1 << channel, 0), 0);
  t.offAfter = NowMs();
  return t;
}

TEST(DeviceIo, RisingEdgesAreCountedAndOnTimeIsMetered) {
  Rig rig({.callback = false});
  EXPECT_EQ(GetInputCounter(0, 2), 0);
  EXPECT_EQ(GetInputUsage(0, 2), 0);

  // While the input is on, its meter grows with the clock.
  std::int64_t onBefore = NowMs();
  EXPECT_EQ(SetInputs(0, 0x0004, 0x0004), 0);
  std::int64_t onAfter = NowMs();
  EXPECT_EQ(GetInputCounter(0, 2), 1);
  std::this_thread::sleep_for(milliseconds(150));
  long long firstRead = GetInputUsage(0, 2);
  EXPECT_GE(firstRead, 150 - 1);
  std::this_thread::sleep_for(milliseconds(150));
  long long secondRead = GetInputUsage(0, 2);
  EXPECT_GE(secondRead, firstRead + 150 - 1);
  EXPECT_LE(secondRead, NowMs() - onBefore + 1);

  std::int64_t offBefore = NowMs();
  EXPECT_EQ(SetInputs(0, 0x0004, 0), 0);
  std::int64_t offAfter = NowMs();
  long long total = GetInputUsage(0, 2);
  EXPECT_GE(total, offBefore - onAfter - 1);
  EXPECT_LE(total, offAfter - onBefore + 1);
  EXPECT_GE(total, secondRead);

  // Off, the meter stands still; a falling edge is not counted.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(GetInputUsage(0, 2), total);
  EXPECT_EQ(GetInputCounter(0, 2), 1);

  // A second on-period adds to both.
  TimedPeriod second = OnePeriod(&SetInputs, 2, 100);
  EXPECT_EQ(GetInputCounter(0, 2), 2);
  long long both = GetInputUsage(0, 2);
  EXPECT_GE(both - total, second.Shortest());
  EXPECT_LE(both - total, second.Longest());

  // Other channels moved not at all.
  for (int ch = 0; ch < 8; ++ch) {
    if (ch == 2) continue;
    EXPECT_EQ(GetInputCounter(0, ch), 0) << ch;
    EXPECT_EQ(GetInputUsage(0, ch), 0) << ch;
    EXPECT_EQ(GetOutputUsage(0, ch), 0) << ch;
  }
}

TEST(DeviceIo, OutputsAreMeteredButNotCounted) {
  Rig rig({.callback = false});
  TimedPeriod first = OnePeriod(&SetOutputs, 5, 120);
  long long meter = GetOutputUsage(0, 5);
  EXPECT_GE(meter, first.Shortest());
  EXPECT_LE(meter, first.Longest());
  TimedPeriod second = OnePeriod(&SetOutputs, 5, 60);
  long long both = GetOutputUsage(0, 5);
  EXPECT_GE(both - meter, second.Shortest());
  EXPECT_LE(both - meter, second.Longest());
  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(GetInputCounter(0, ch), 0) << ch;
    EXPECT_EQ(GetInputUsage(0, ch), 0) << ch;
  }
}

TEST(DeviceIo, MetersAndCountersExistForChannelsZeroToSevenOnly) {
  Rig rig({.callback = false});
  EXPECT_EQ(SetInputs(0, 0x0300, 0x0300), 0);
  EXPECT_EQ(SetInputs(0, 0x0100, 0), 0);
  EXPECT_EQ(GetInputs(0), 0x0200);  // input 8 off, input 9 still on
  EXPECT_EQ(GetInput(0, 8), 0);
  EXPECT_EQ(GetInput(0, 9), 1);
  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(GetInputCounter(0, ch), 0) << ch;
    EXPECT_EQ(GetInputUsage(0, ch), 0) << ch;
  }
  for (int ch : {8, 9, 15, -1}) {
    EXPECT_EQ(GetInputCounter(0, ch), -1) << ch;
    EXPECT_EQ(GetInputUsage(0, ch), -1) << ch;
    EXPECT_EQ(GetOutputUsage(0, ch), -1) << ch;
  }
}

struct NoChange {
  const char* name;
  int (*set)(int, int, int);
  int mask, state;
};

void PrintTo(const NoChange& row, std::ostream* os) { *os << row.name; }

class SetsThatChangeNothing : public testing::TestWithParam<NoChange> {};

TEST_P(SetsThatChangeNothing, SendAndReportNothing) {
  const NoChange& row = GetParam();
  Rig rig;
  EXPECT_EQ(SetInputs(0, 0x0011, 0x0010), 0);
  EXPECT_EQ(SetOutputs(0, 0x0011, 0x0010), 0);
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  Recorder().Clear();

  EXPECT_EQ(row.set(0, row.mask, row.state), 0);
  EXPECT_EQ(GetInputs(0), 0x0010);
  EXPECT_EQ(GetOutputs(0), 0x0010);
  EXPECT_TRUE(Recorder().Events().empty());
  EXPECT_TRUE(client.ReadAvailable(200).empty());
  EXPECT_EQ(GetInputCounter(0, 4), 1);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceIo, SetsThatChangeNothing,
    testing::Values(NoChange{"InputsMaskZero", &SetInputs, 0, 0xFFFF},
                    NoChange{"InputsMaskZeroStateZero", &SetInputs, 0, 0},
                    NoChange{"OutputsMaskZero", &SetOutputs, 0, 0xFFFF},
                    NoChange{"InputsSameState", &SetInputs, 0x0011, 0x0010},
                    NoChange{"OutputsSameState", &SetOutputs, 0x00FF, 0x0010},
                    NoChange{"InputOnAgain", &SetInputs, 0x0010, 0xFFFF},
                    NoChange{"OutputOffAgain", &SetOutputs, 0x0001, 0}),
    [](const testing::TestParamInfo<NoChange>& info) { return info.param.name; });

TEST(DeviceIo, AnOutputChangeReachesTheClientAsStatusAndExpansion) {
  Rig rig;
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  Recorder().Clear();

  EXPECT_EQ(SetOutputs(0, 0x0001, 0x0001), 0);
  auto status = client.ReadFrame();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->type, 1);
  EXPECT_TRUE(status->crcOk);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 1u);
  auto expansion = client.ReadFrame();
  ASSERT_TRUE(expansion);
  EXPECT_EQ(expansion->type, 2);
  auto events = Recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outputs, 1);
  EXPECT_EQ(events[0].inputs, 0);
  EXPECT_EQ(events[0].connectionCount, 1);

  // The same call again is no change.
  EXPECT_EQ(SetOutputs(0, 0x0001, 0x0001), 0);
  EXPECT_EQ(SetOutput(0, 0, 1), 0);
  EXPECT_TRUE(client.ReadAvailable(200).empty());
  EXPECT_EQ(Recorder().Events().size(), 1u);
}

TEST(DeviceIo, AnInputChangeSendsTheStatusOnly) {
  Rig rig;
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  Recorder().Clear();

  EXPECT_EQ(SetInputs(0, 0x0004, 0x0004), 0);
  auto status = client.ReadFrame();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->type, 1);
  auto decoded = dralo_test::DecodeStatus(*status);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->inputs, 0x4u);
  EXPECT_EQ(decoded->counters[2], 1u);

  // Input 8 is an expansion input: the status message does not show it, and still only the
  // status message goes out.
  EXPECT_EQ(SetInputs(0, 0x0100, 0x0100), 0);
  status = client.ReadFrame();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->type, 1);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->inputs, 0x4u);
  EXPECT_TRUE(client.ReadAvailable(200).empty()) << "an input change sent more than the status";

  auto events = Recorder().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].inputs, 0x0004);
  EXPECT_EQ(events[1].inputs, 0x0104);
  EXPECT_EQ(GetInputCounter(0, 2), 1);
}

TEST(DeviceIo, ChangesReachClientsWithoutACallback) {
  Rig rig({.callback = false});
  TestClient client;
  ASSERT_TRUE(ConnectGreeted(client, rig.Port()));
  EXPECT_EQ(SetOutputs(0, 0x0002, 0x0002), 0);
  auto status = client.ReadFrameOfType(1);
  ASSERT_TRUE(status);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 0x2u);
  EXPECT_TRUE(client.ReadFrameOfType(2));
  EXPECT_EQ(SetInputs(0, 0x0080, 0x0080), 0);
  status = client.ReadFrameOfType(1);
  ASSERT_TRUE(status);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->inputs, 0x80u);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->counters[7], 1u);
}

}  // namespace
}  // namespace spine_test
