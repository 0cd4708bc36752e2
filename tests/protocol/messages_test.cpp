// Outbound messages byte by byte: status (type 1), expansion status (type 2), usage meters
// (type 8) and login result (type 125), as they leave a connection. Expected bytes are written
// out by hand from the wire layout; time fields are checked against the test's own clock.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::BigEndian;
using dralo_proto_test::ConnectionRig;
using dralo_proto_test::Envelope;
using dralo_proto_test::SplitFrame;
using dralo_proto_test::WallMs;
using dralo_test::Bytes;
using dralo_test::ToHex;

// Hex of the 19-byte model text; 19 is the 0x13 length byte that precedes it in a type 1 payload.
const std::string kModelHex = ToHex(Bytes{'v', 'x', '9', '2', '5', ' ', '3', '.', '4', '.', '1',
                                          '1', '1', '3', '.', '1', '2', '0', '0'});

// The one frame sent by `send`, taken apart; its time field must lie within the call.
Envelope SendOne(ConnectionRig& rig, const std::function<int()>& send, std::int64_t* timeField,
                 std::size_t timeAt) {
  // Drains earlier frames so only the frame sent by this call is counted.
  rig.TakeFrames();
  // The time field must fall between the clock readings taken around the call, with 1 ms of slack
  // at each end.
  std::int64_t before = WallMs();
  EXPECT_EQ(send(), 0);
  std::int64_t after = WallMs();
  std::vector<Bytes> frames = rig.TakeFrames();
  EXPECT_EQ(frames.size(), 1u);
  Envelope e;
  // On a wrong frame count the default envelope, length -1, is returned instead of indexing into
  // an empty list.
  if (frames.size() != 1) return e;
  EXPECT_TRUE(SplitFrame(frames[0], &e)) << ToHex(frames[0]);
  // The time field is read as eight big-endian bytes and checked only when the payload reaches
  // that far.
  if (timeField != nullptr && e.payload.size() >= timeAt + 8) {
    *timeField = static_cast<std::int64_t>(BigEndian(e.payload, timeAt, 8));
    EXPECT_GE(*timeField, before - 1);
    EXPECT_LE(*timeField, after + 1);
  }
  return e;
}

std::string Hex(const Bytes& b, std::size_t from, std::size_t count) {
  return ToHex(Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + count)));
}

TEST(StatusMessages, GreetingPairOfAFreshDevice) {
  ConnectionRig rig(/*withLog=*/false);
  std::int64_t t1 = 0, t2 = 0;
  // The time starts at 93: type, length byte, 19 text bytes, 64 bytes of input records and 8
  // output bytes; its eight bytes bring the length to 101.
  Envelope status = SendOne(
      rig, [&] { return rig.Conn().SendStatus(); }, &t1, 93);
  ASSERT_EQ(status.length, 101);
  // 01, text length 0x13, the model text, 8 zero input records, 8 zero output bytes, time.
  EXPECT_EQ(Hex(status.payload, 0, 93), "0113" + kModelHex + std::string(2 * 72, '0'));

  Envelope expansion = SendOne(
      rig, [&] { return rig.Conn().SendExpansionStatus(); }, &t2, 3);
  ASSERT_EQ(expansion.length, 11);
  EXPECT_EQ(Hex(expansion.payload, 0, 3), "020000");
  Bytes raw = dralo_test::Frame(expansion.payload);
  // Five envelope bytes plus the 11-byte payload; the first three are sync and length 0x000B.
  EXPECT_EQ(raw.size(), 16u);
  EXPECT_EQ(ToHex(Bytes(raw.begin(), raw.begin() + 3)), "01000B");
}

TEST(StatusMessages, InputRecordsCarryStatesAndCounters) {
  ConnectionRig rig(/*withLog=*/false);
  dralo::CDralo& d = rig.Device();
  // Input 1 rises five times and input 3 twice; both end up on.
  for (int i = 0; i < 5; ++i) {
    d.SetInputs(0x01, 0x01);
    // Every pass but the last turns input 1 off again, so it rises five times and ends on.
    if (i < 4) d.SetInputs(0x01, 0x00);
  }
  d.SetInputs(0x04, 0x04);
  d.SetInputs(0x04, 0x00);
  d.SetInputs(0x04, 0x04);
  d.SetOutputs(0x82, 0x82);  // outputs 2 and 8
  Envelope e = SendOne(
      rig, [&] { return rig.Conn().SendStatus(); }, nullptr, 0);
  ASSERT_EQ(e.length, 101);
  // Input records are eight bytes from offset 21, input k at 21 + 8(k-1); a record starts with the
  // state, and here the rise count shows in its sixth byte.
  EXPECT_EQ(Hex(e.payload, 21, 8), "0100000000050000");
  EXPECT_EQ(Hex(e.payload, 29, 8), "0000000000000000");
  EXPECT_EQ(Hex(e.payload, 37, 8), "0100000000020000");
  EXPECT_EQ(Hex(e.payload, 45, 40), std::string(80, '0'));
  // Output bytes start at 85, one per output: mask 0x82 sets outputs 2 and 8.
  EXPECT_EQ(Hex(e.payload, 85, 8), "0001000000000001");
}

TEST(StatusMessages, TypeOneStaysAt101BytesWithSixteenChannels) {
  ConnectionRig rig(/*withLog=*/false);
  rig.Device().SetInputCount(16);
  // Type 1 keeps eight inputs and eight outputs whatever the counts, so its length stays 101.
  rig.Device().SetOutputCount(16);
  rig.Device().SetOutputs(0xFFFF, 0xFF01);
  Envelope e = SendOne(
      rig, [&] { return rig.Conn().SendStatus(); }, nullptr, 0);
  ASSERT_EQ(e.length, 101);
  EXPECT_EQ(dralo_test::Frame(e.payload).size(), 106u);
  // With mask 0xFFFF and value 0xFF01, only output 1 of the first eight is on.
  EXPECT_EQ(Hex(e.payload, 85, 8), "0100000000000000");

  Envelope x = SendOne(
      rig, [&] { return rig.Conn().SendExpansionStatus(); }, nullptr, 0);
  EXPECT_EQ(x.length, 83);  // 11 + 8 * 8 + 8
}

TEST(StatusMessages, ExpansionWithSixteenInputsAndTwelveOutputs) {
  ConnectionRig rig(/*withLog=*/false);
  dralo::CDralo& d = rig.Device();
  d.SetInputCount(16);
  d.SetOutputCount(12);
  d.SetInputs(0x8100, 0x8100);   // inputs 9 and 16
  d.SetOutputs(0x1900, 0x1900);  // outputs 9, 12 and 13 (beyond the count)
  std::int64_t t = 0;
  // The time sits after type, input count, eight 8-byte records, output count and four output
  // bytes: 2 + 64 + 1 + 4 = 71.
  Envelope e = SendOne(
      rig, [&] { return rig.Conn().SendExpansionStatus(); }, &t, 71);
  ASSERT_EQ(e.length, 79);  // 11 + 64 + 4
  EXPECT_EQ(e.payload[0], 0x02);
  // Byte 1 counts the inputs past eight: 16 inputs give 8.
  EXPECT_EQ(e.payload[1], 0x08);
  EXPECT_EQ(Hex(e.payload, 2, 8), "0100000000000000");      // input 9
  EXPECT_EQ(Hex(e.payload, 10, 48), std::string(96, '0'));  // inputs 10-15
  EXPECT_EQ(Hex(e.payload, 58, 8), "0100000000000000");     // input 16
  // The output count byte follows the records: 12 outputs give 4.
  EXPECT_EQ(e.payload[66], 0x04);
  // Output 13 is on but lies past the count, so only outputs 9-12 are sent.
  EXPECT_EQ(Hex(e.payload, 67, 4), "01000001");  // outputs 9-12
}

TEST(StatusMessages, ExpansionCountsOutsideEightToSixteenAreLimited) {
  // Each count is held to 8-16 before eight is subtracted: 7 gives 0, 39 gives 8, 12 gives 4, and
  // INT_MIN and INT_MAX land on 0 and 8.
  struct {
    int inputs, outputs, ni, no;
  } rows[] = {
      {8, 8, 0, 0},        {0, 8, 0, 0},  {7, 3, 0, 0},       {-5, -300, 0, 0},
      {17, 8, 8, 0},       {39, 8, 8, 0}, {1000, 1000, 8, 8}, {INT_MIN, INT_MAX, 0, 8},
      {INT_MAX, 16, 8, 8}, {12, 9, 4, 1},
  };
  ConnectionRig rig(/*withLog=*/false);
  // Every channel is on, so each output byte that is sent must be 1.
  rig.Device().SetInputs(0xFFFF, 0xFFFF);
  rig.Device().SetOutputs(0xFFFF, 0xFFFF);
  for (const auto& r : rows) {
    rig.Device().SetInputCount(r.inputs);
    rig.Device().SetOutputCount(r.outputs);
    Envelope e = SendOne(
        rig, [&] { return rig.Conn().SendExpansionStatus(); }, nullptr, 0);
    SCOPED_TRACE(std::to_string(r.inputs) + "/" + std::to_string(r.outputs));
    // Eleven fixed bytes plus eight per input past eight and one per output past eight.
    ASSERT_EQ(e.length, 11 + 8 * r.ni + r.no);
    EXPECT_EQ(e.payload[1], r.ni);
    EXPECT_EQ(e.payload[static_cast<std::size_t>(2 + 8 * r.ni)], r.no);
    for (int k = 0; k < r.no; ++k) {
      EXPECT_EQ(e.payload[static_cast<std::size_t>(3 + 8 * r.ni + k)], 1);
    }
  }
}

TEST(StatusMessages, UsageMetersOfANeverUsedDeviceAreZero) {
  ConnectionRig rig(/*withLog=*/false);
  std::int64_t t = 0;
  // Type 8 holds sixteen 8-byte meters after the type byte, then the time at 129, giving 137.
  Envelope e = SendOne(
      rig, [&] { return rig.Conn().SendUsageMeters(); }, &t, 129);
  ASSERT_EQ(e.length, 137);
  EXPECT_EQ(e.payload[0], 0x08);
  EXPECT_EQ(Hex(e.payload, 1, 128), std::string(256, '0'));
}

TEST(StatusMessages, UsageMetersCountOnTime) {
  ConnectionRig rig(/*withLog=*/false);
  dralo::CDralo& d = rig.Device();
  d.SetOutputs(0x02, 0x02);
  d.SetInputs(0x04, 0x04);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  d.SetOutputs(0x02, 0x00);  // output 2 has been on for at least 40 ms; input 3 still is on
  Envelope e = SendOne(
      rig, [&] { return rig.Conn().SendUsageMeters(); }, nullptr, 0);
  ASSERT_EQ(e.length, 137);
  // Meter i sits at 1 + 8i; meters 0-7 are inputs and 8-15 outputs, so field 2 is input 3 and
  // field 9 output 2.
  auto field = [&](int i) {
    return static_cast<std::int64_t>(BigEndian(e.payload, 1 + 8 * static_cast<std::size_t>(i), 8));
  };
  EXPECT_GE(field(2), 40);  // input 3: the running period counts
  EXPECT_LT(field(2), 600000);
  EXPECT_GE(field(8 + 1), 40);  // output 2
  EXPECT_LT(field(8 + 1), 600000);
  for (int i : {0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(field(i), 0) << i;
}

TEST(StatusMessages, LoginResultFrames) {
  ConnectionRig rig(/*withLog=*/false);
  struct {
    int result;
    const char* frame;
  } rows[] = {{-1, "01000210617DFF"}, {128, "010002F0207D80"}};
  for (const auto& r : rows) {
    rig.TakeFrames();
    EXPECT_EQ(rig.Conn().SendLoginResult(r.result), 0);
    std::vector<Bytes> frames = rig.TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0]), r.frame);
  }
  // Levels 64 and 0 as hand-framed by the independent encoder.
  for (int level : {64, 0}) {
    rig.Conn().SendLoginResult(level);
    std::vector<Bytes> frames = rig.TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], dralo_test::Frame({0x7D, static_cast<std::uint8_t>(level)}));
  }
}

TEST(StatusMessages, SentFramesAreDumpedWithTheSendDirection) {
  ConnectionRig rig(/*withLog=*/true);
  rig.Conn().SendLoginResult(-1);
  // NewLog skips the banner counted when the rig was built, so only this send's dump appears,
  // marked '<' for sent.
  std::vector<std::string> log = rig.NewLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "< 00000000 : 01000210617DFF" + std::string(23, ' ') + "....a}." + std::string(9, ' '));
  EXPECT_EQ(log[1], "");
}

TEST(StatusMessages, StatusIsRefusedOnceClosed) {
  ConnectionRig rig(/*withLog=*/false);
  rig.Conn().Close();
  EXPECT_EQ(rig.Conn().SendStatus(), -1);
  EXPECT_EQ(rig.Conn().SendExpansionStatus(), -1);
  rig.Device().SetOutputs(1, 1);  // a fan-out skips it too
  EXPECT_TRUE(rig.TakeFrames().empty());
}

TEST(StatusMessages, ChangesReachEveryConnectionInListOrder) {
  ConnectionRig rig(/*withLog=*/false);
  // Guards seen, since the sink may be called from another thread.
  std::mutex mu;
  std::vector<std::pair<int, Bytes>> seen;  // (connection, frame)
  auto second = std::make_shared<dralo::CDraloConnection>(&rig.Device());
  second->SetFrameSink([&](const std::uint8_t* f, int n) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(2, Bytes(f, f + n));
  });
  rig.Device().AddConnection(second);

  rig.Device().SetOutputs(0x0101, 0x0101);
  std::vector<Bytes> first = rig.TakeFrames();
  // An output change yields type 1 and then type 2 on each connection.
  ASSERT_EQ(first.size(), 2u);  // type 1 then type 2
  EXPECT_EQ(first[0][5], 1);
  EXPECT_EQ(first[1][5], 2);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    // Byte-for-byte equal, time fields included.
    EXPECT_EQ(seen[0].second, first[0]);  // the same bytes for the same change
    EXPECT_EQ(seen[1].second, first[1]);
    seen.clear();
  }
  rig.Device().SetInputs(0x01, 0x01);  // an input change sends type 1 only
  first = rig.TakeFrames();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][5], 1);
  rig.Device().SetOutputs(0x01, 0x01);  // no change: nothing at all
  EXPECT_TRUE(rig.TakeFrames().empty());
  rig.Device().RemoveConnection(second.get());
  std::lock_guard<std::mutex> lock(mu);
  // The second connection got only the type 1 frame of the input change before it was removed.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
