// Inbound output commands (type 10), the usage request (type 5) and skipped types, each fed to a
// connection as one framed message. Outcomes: the handler's log lines, the device's output word,
// the status messages sent, and the pulses queued (the device's pulse worker is not running, so
// queued requests stay in the ring and can be counted).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::Cmd;
using dralo_proto_test::ConnectionRig;
using dralo_proto_test::Envelope;
using dralo_proto_test::SplitFrame;
using dralo_test::Bytes;
using dralo_test::Frame;

// Lines that the type-10 handler writes after its "Message Type" line.
std::vector<std::string> CommandLines(const ConnectionRig& rig) {
  // Keeps each log line that starts with one of the handler's prefixes; rfind with position 0 is a
  // starts-with test.
  std::vector<std::string> out;
  for (const std::string& m : rig.Log()) {
    for (const char* p : {"Close output ", "Open output ", "Toggle output ", "Pulse output ",
                          "Pulse Outputs - ", "Set Outputs - "}) {
      if (m.rfind(p, 0) == 0) out.push_back(m);
    }
  }
  return out;
}

// Requests the ring still takes; fills it up as a side effect.
int FreePulseSlots(dralo::CDralo& device) {
  // Counts the QueuePulse calls that return 0, stopping at 64. On a fresh rig the table expects 31
  // free slots, so 31 minus this count is the number of pulses the command queued.
  int n = 0;
  while (n < 64 && device.QueuePulse(0, 0, 0) == 0) ++n;
  return n;
}

struct CommandCase {
  const char* name;
  int before;  // output word before the command
  Bytes payload;
  int after;  // output word after it
  std::vector<std::string> lines;
  int queued;  // pulses the command queues
};

// Wire channels are 1-based and are logged 0-based: channel 16 logs 15 and sets bit 0x8000. A
// channel outside 1-16 is still logged but leaves the word unchanged. Set takes 4 bytes (8-bit
// mask and states) or 6 bytes (16-bit), and pulse-mask takes 8 or 10; any other length is dropped
// without a log line. In the wide set, 0xFFFF with mask 0x01FF and states 0x00AA gives 0xFE00 |
// 0x00AA = 0xFEAA, and the log shows only the low bytes, 255 and 170.
const CommandCase kCases[] = {
  // clang-format off
    {"close channel 1", 0x0000, Cmd({10, 1, 0, 1}), 0x0001, {"Close output 0"}, 0},
    {"close channel 16", 0x0000, Cmd({10, 1, 0, 16}), 0x8000, {"Close output 15"}, 0},
    {"close a closed output", 0x0001, Cmd({10, 1, 0, 1}), 0x0001, {"Close output 0"}, 0},
    {"close with extra bytes", 0x0000, Cmd({10, 1, 0, 3, 0xFF, 0xFF}),
     0x0004, {"Close output 2"}, 0},
    {"open channel 2", 0x0003, Cmd({10, 2, 0, 2}), 0x0001, {"Open output 1"}, 0},
    {"toggle channel 3 while on", 0x0005, Cmd({10, 3, 0, 3}), 0x0001, {"Toggle output 2"}, 0},
    {"toggle channel 3 while off", 0x0001, Cmd({10, 3, 0, 3}), 0x0005, {"Toggle output 2"}, 0},
    {"toggle channel 12", 0x0000, Cmd({10, 3, 0, 12}), 0x0800, {"Toggle output 11"}, 0},
    {"close channel 0", 0x0001, Cmd({10, 1, 0, 0}), 0x0001, {"Close output -1"}, 0},
    {"open channel 17", 0xFFFF, Cmd({10, 2, 0, 17}), 0xFFFF, {"Open output 16"}, 0},
    {"close channel 33", 0x0000, Cmd({10, 1, 0, 33}), 0x0000, {"Close output 32"}, 0},
    {"toggle channel 65535", 0x0000, Cmd({10, 3, 0xFF, 0xFF}), 0x0000, {"Toggle output 65534"}, 0},
    {"close too short", 0x0000, Cmd({10, 1, 0}), 0x0000, {}, 0},
    {"no sub-command", 0x0000, Cmd({10}), 0x0000, {}, 0},
    {"set narrow output 8", 0x0301, Cmd({10, 10, 0x80, 0x80}),
     0x0381, {"Set Outputs - Channels:128 States:128"}, 0},
    {"set narrow clears", 0x00FF, Cmd({10, 10, 0x0F, 0x05}),
     0x00F5, {"Set Outputs - Channels:15 States:5"}, 0},
    {"set wide output 9", 0x0000, Cmd({10, 10, 0x01, 0x00, 0x01, 0x00}),
     0x0100, {"Set Outputs - Channels:0 States:0"}, 0},
    {"set wide logs low bits", 0xFFFF, Cmd({10, 10, 0x01, 0xFF, 0x00, 0xAA}),
     0xFEAA, {"Set Outputs - Channels:255 States:170"}, 0},
    {"set length 3", 0x0000, Cmd({10, 10, 0x80}), 0x0000, {}, 0},
    {"set length 5", 0x0000, Cmd({10, 10, 0x80, 0x80, 0x00}), 0x0000, {}, 0},
    {"set length 7", 0x0000, Cmd({10, 10, 0x00, 0x01, 0x00, 0x01, 0x00}), 0x0000, {}, 0},
    {"sub-command 0", 0x0000, Cmd({10, 0, 0, 1}), 0x0000, {}, 0},
    {"sub-command 4", 0x0000, Cmd({10, 4, 0, 1}), 0x0000, {}, 0},
    {"sub-command 5", 0x0000, Cmd({10, 5, 0, 1}), 0x0000, {}, 0},
    {"sub-command 8", 0x0000, Cmd({10, 8, 0, 1}), 0x0000, {}, 0},
    {"sub-command 9", 0x0000, Cmd({10, 9, 0, 1}), 0x0000, {}, 0},
    {"sub-command 11", 0x0000, Cmd({10, 11, 0, 1}), 0x0000, {}, 0},
    {"sub-command 255", 0x0000, Cmd({10, 255, 0, 1}), 0x0000, {}, 0},
    {"pulse channel 1", 0x0000, Cmd({10, 6, 0, 1, 0, 0, 0, 100}),
     0x0000, {"Pulse output 0 for 100"}, 1},
    {"pulse with extra bytes", 0x0000, Cmd({10, 6, 0, 2, 0, 0, 1, 0, 7}),
     0x0000, {"Pulse output 1 for 256"}, 1},
    {"pulse negative duration", 0x0000, Cmd({10, 6, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}),
     0x0000, {"Pulse output 0 for -1"}, 1},
    {"pulse channel 9 takes its turn", 0x0000, Cmd({10, 6, 0, 9, 0, 0, 0, 100}),
     0x0000, {"Pulse output 8 for 100"}, 1},
    {"pulse channel 0", 0x0000, Cmd({10, 6, 0, 0, 0, 0, 0, 100}),
     0x0000, {"Pulse output -1 for 100"}, 0},
    {"pulse too short", 0x0000, Cmd({10, 6, 0, 1, 0, 0, 0}), 0x0000, {}, 0},
    {"pulse mask narrow", 0x0000, Cmd({10, 7, 0x80, 0x80, 0, 0, 0, 50}),
     0x0000, {"Pulse Outputs - Channels:128 States:128 for 50"}, 1},
    {"pulse mask wide", 0x0000, Cmd({10, 7, 0x01, 0x80, 0x01, 0x80, 0, 0, 0, 50}),
     0x0000, {"Pulse Outputs - Channels:128 States:128 for 50"}, 1},
    {"pulse mask length 9", 0x0000, Cmd({10, 7, 0x80, 0x80, 0, 0, 0, 50, 0}), 0x0000, {}, 0},
    {"pulse mask length 7", 0x0000, Cmd({10, 7, 0x80, 0x80, 0, 0, 0}), 0x0000, {}, 0},
    {"pulse mask length 11", 0x0000, Cmd({10, 7, 0, 1, 0, 1, 0, 0, 0, 50, 0}), 0x0000, {}, 0},
  // clang-format on
};

TEST(Commands, OutputCommandTable) {
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionRig rig;
    rig.Device().SetOutputCount(16);  // type 2 then carries outputs 9-16
    // The mask 0xFFFF sets all sixteen outputs to the case's starting word.
    rig.Device().SetOutputs(0xFFFF, c.before);
    // Discards the frames produced by the setup, so only the command's own frames are checked
    // below.
    rig.TakeFrames();
    rig.Feed(Frame(c.payload));

    EXPECT_EQ(
        rig.LogWith("Message Type="),
        std::vector<std::string>{"Message Type=10 Length=" + std::to_string(c.payload.size())});
    EXPECT_EQ(CommandLines(rig), c.lines);
    EXPECT_EQ(rig.Device().GetOutputs(), c.after);
    EXPECT_EQ(FreePulseSlots(rig.Device()), 31 - c.queued);

    std::vector<Bytes> frames = rig.TakeFrames();
    // An unchanged output word sends no status at all.
    if (c.after == c.before) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    // A change: type 1 (outputs 1-8 at offset 85) and type 2 (outputs 9-16 at offset 3).
    ASSERT_EQ(frames.size(), 2u);
    Envelope status, expansion;
    ASSERT_TRUE(SplitFrame(frames[0], &status));
    ASSERT_TRUE(SplitFrame(frames[1], &expansion));
    ASSERT_EQ(status.payload[0], 1);
    ASSERT_EQ(expansion.payload[0], 2);
    // 1 type + 1 input count of 0 + 1 output count + 8 output bytes + 8 time bytes = 19.
    ASSERT_EQ(expansion.length, 19);
    int seen = 0;
    for (int i = 0; i < 8; ++i) {
      // Rebuilds the 16-bit word from one state byte per channel: bits 0-7 from type 1 and bits
      // 8-15 from type 2.
      seen |= status.payload[static_cast<std::size_t>(85 + i)] << i;
      seen |= expansion.payload[static_cast<std::size_t>(3 + i)] << (8 + i);
    }
    EXPECT_EQ(seen, c.after);
  }
}

TEST(Commands, IgnoredMessagesDoNotDisturbTheNextInTheSameRead) {
  ConnectionRig rig;
  Bytes wire;
  const Bytes ignored[] = {Cmd({10, 4, 0, 1}),
                           Cmd({10, 7, 0x80, 0x80, 0, 0, 0, 50, 0}),
                           Cmd({10, 10, 0x80, 0x80, 0x00}),
                           Cmd({10, 1, 0}),
                           Cmd({5, 0}),
                           Cmd({99, 1, 0, 3, 0xC0, 0x91, 5, 0, 2})};
  for (const Bytes& p : ignored) {
    Bytes f = Frame(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  Bytes close = Frame(Cmd({10, 1, 0, 4}));
  wire.insert(wire.end(), close.begin(), close.end());
  rig.Feed(wire);
  // The six ignored messages still each log their type line, and the close adds the seventh.
  EXPECT_EQ(rig.LogWith("Message Type=").size(), 7u);
  EXPECT_EQ(CommandLines(rig), std::vector<std::string>{"Close output 3"});
  // Channel 4 is bit 3, so only 0x0008 is set.
  EXPECT_EQ(rig.Device().GetOutputs(), 0x0008);
  EXPECT_EQ(FreePulseSlots(rig.Device()), 31);
  // Only the close sends anything: one type-1 and one type-2 status.
  EXPECT_EQ(rig.SentTypes(), (std::vector<std::uint8_t>{1, 2}));
  // The read was consumed to its end, so the positions are back at 0.
  EXPECT_EQ(rig.Conn().NextReadPos(), 0);
}

TEST(Commands, UnknownTypeIsSkippedToItsEnd) {
  ConnectionRig rig;
  // Type 99 with length 7 whose data looks like the start of a frame; then the start of a frame.
  Bytes wire = Frame(Cmd({99, 0x01, 0x00, 0x01, 0xFF, 0xFF, 10}));
  // A sync byte and a length high byte with nothing after them leave the parser waiting in state
  // 2.
  wire.push_back(0x01);
  wire.push_back(0x00);
  rig.Feed(wire);
  EXPECT_EQ(rig.LogWith("Message Type="), std::vector<std::string>{"Message Type=99 Length=7"});
  // The type byte sits at 5, so the parse goes on at 5 + 7 = 12.
  std::vector<std::string> log = rig.Log();
  auto it = std::find(log.begin(), log.end(), "Message Type=99 Length=7");
  ASSERT_NE(it, log.end());
  ASSERT_NE(it + 1, log.end());
  // The 14-byte read holds the 12-byte frame and the two trailing bytes, so the next step starts
  // at 12.
  EXPECT_EQ(*(it + 1), "recvState=0, nextReadPos=14, m_pos=12");
  EXPECT_TRUE(rig.TakeFrames().empty());
  EXPECT_EQ(rig.Conn().RecvState(), 2);  // the trailing sync byte and length high byte
}

// Only the 16-bit code 0x0002 after the type byte gets a reply, and extra bytes after it are
// allowed. Every other row is still logged as a type-5 message but sends nothing.
TEST(Commands, UsageRequestCodes) {
  struct {
    const char* name;
    Bytes payload;
    int sent;
  } rows[] = {
      {"code 2", Cmd({5, 0, 2}), 1},
      {"code 2 with extra bytes", Cmd({5, 0, 2, 9, 9}), 1},
      {"code 1", Cmd({5, 0, 1}), 0},
      {"code 0x0102", Cmd({5, 1, 2}), 0},
      {"code 0xFF02", Cmd({5, 0xFF, 2}), 0},
      {"too short", Cmd({5, 0}), 0},
      {"no code", Cmd({5}), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectionRig rig;
    rig.Feed(Frame(r.payload));
    std::vector<Bytes> frames = rig.TakeFrames();
    ASSERT_EQ(static_cast<int>(frames.size()), r.sent);
    if (r.sent == 1) {
      Envelope e;
      ASSERT_TRUE(SplitFrame(frames[0], &e));
      EXPECT_EQ(e.payload[0], 8);
      // The reply is type 8: 1 + 64 + 64 + 8 = 137 bytes.
      EXPECT_EQ(e.length, 137);
    }
    EXPECT_EQ(rig.LogWith("Message Type=").size(), 1u);
  }
}

TEST(Commands, CommandsOfOneClientReachEveryClient) {
  ConnectionRig rig;
  // A second connection on the same device, with no socket; its frames go to the sink instead.
  auto other = std::make_shared<dralo::CDraloConnection>(&rig.Device());
  std::vector<Bytes> otherFrames;  // the sink runs on this thread, under the device lock
  other->SetFrameSink([&](const std::uint8_t* f, int n) { otherFrames.emplace_back(f, f + n); });
  // Registering it with the device lets the device's status sends reach it alongside the rig's
  // connection.
  rig.Device().AddConnection(other);
  rig.Feed(Frame(Cmd({10, 1, 0, 2})));
  // Unregistered before the locals that the sink captures go out of scope.
  rig.Device().RemoveConnection(other.get());
  ASSERT_EQ(otherFrames.size(), 2u);
  // The first five bytes are the frame header, so the payload starts at offset 5.
  auto status = dralo_test::DecodeStatus(dralo_test::Frame_{
      1, Bytes(otherFrames[0].begin() + 5, otherFrames[0].end()), otherFrames[0], true});
  ASSERT_TRUE(status.has_value());
  // Close on channel 2 sets bit 1, so the outputs read 0x02.
  EXPECT_EQ(status->outputs, 0x02u);
  // Both connections receive byte-for-byte the same frames.
  EXPECT_EQ(rig.TakeFrames(), otherFrames);
}

}  // namespace
