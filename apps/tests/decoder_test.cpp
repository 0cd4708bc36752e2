/*
 * Tests DecodeFrames against frames written byte by byte. As the hand-written frames show, a frame
 * is the sync byte 0x01, a two-byte length, a two-byte CRC field and the payload, whose first byte
 * is the message type; frame and payload differ by 5 bytes. DecodeFrames returns the messages
 * found and the count of bytes consumed, leaving an incomplete frame for the caller to pass again.
 * Payloads are built by hand, and FrameOf wraps them using the library's codec.
 */
#include "decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "protocol/codec.h"

namespace dralocli {
namespace {

using Bytes = std::vector<std::uint8_t>;

DecodeResult Decode(const Bytes& b) { return DecodeFrames(b.data(), b.size()); }

// Frames a hand-written payload. The CRC comes from the library's codec, whose own tests
// check it against the published CRC-16/ARC vectors.
Bytes FrameOf(const Bytes& payload) {
  // FrameMessage writes into a buffer of payload + 5 bytes and returns the frame length, to which
  // the vector is then cut.
  Bytes frame(payload.size() + 5);
  frame.resize(static_cast<std::size_t>(dralo::FrameMessage(payload.data(), static_cast<int>(payload.size()), frame.data())));
  return frame;
}

// The timestamp is eight big-endian bytes of milliseconds.
const Bytes kTime = {0x00, 0x00, 0x01, 0x5A, 0x6C, 0x8F, 0x12, 0x7B};  // 1487880000123 ms
constexpr std::int64_t kTimeMs = 1487880000123;

Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Decoder, LoginResultFramesWrittenByHand) {
  // Payload 0x7D 0xFF is type 125 with level byte 0xFF, framed as 0x01, length 0x0002 and CRC
  // field 0x1061: seven bytes, all consumed.
  const DecodeResult refused = Decode({0x01, 0x00, 0x02, 0x10, 0x61, 0x7D, 0xFF});
  ASSERT_EQ(refused.messages.size(), 1u);
  EXPECT_EQ(refused.consumed, 7u);
  EXPECT_EQ(refused.messages[0].kind, MessageKind::kLoginResult);
  EXPECT_EQ(refused.messages[0].type, 125);
  EXPECT_EQ(refused.messages[0].level, 0xFF);
  EXPECT_FALSE(refused.messages[0].crcWildcard);

  const DecodeResult admin = Decode({0x01, 0x00, 0x02, 0xF0, 0x20, 0x7D, 0x80});
  ASSERT_EQ(admin.messages.size(), 1u);
  EXPECT_EQ(admin.messages[0].kind, MessageKind::kLoginResult);
  EXPECT_EQ(admin.messages[0].level, 128);
}

TEST(Decoder, StatusWithInputsOneAndThreeOn) {
  // Status payload: type 0x01, text length 0x13 = 19, the model text, eight 8-byte input records,
  // eight output bytes and the time: 2 + 19 + 64 + 8 + 8 = 101.
  Bytes p = {0x01, 0x13};
  const std::string model = "vx925 3.4.1113.1200";
  p.insert(p.end(), model.begin(), model.end());
  // In each record the first byte is the state and bytes 2 to 5 carry the counter big-endian, as
  // the last record's 0xFFFFFFFE shows.
  p = Append(p, {0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00});  // input 1 on, counter 5
  p = Append(p, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // input 2
  p = Append(p, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00});  // input 3 on, counter 2
  for (int i = 3; i < 7; ++i) p = Append(p, Bytes(8, 0x00));
  p = Append(p, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00});  // input 8, counter 2^32 - 2
  p = Append(p, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});  // outputs 2 and 8 on
  p = Append(p, kTime);
  ASSERT_EQ(p.size(), 101u);

  const DecodeResult r = Decode(FrameOf(p));
  ASSERT_EQ(r.messages.size(), 1u);
  const DecodedMessage& m = r.messages[0];
  ASSERT_EQ(m.kind, MessageKind::kStatus) << m.error;
  EXPECT_EQ(m.model, model);
  ASSERT_EQ(m.inputs.size(), 8u);
  EXPECT_EQ(m.inputs[0].state, 1);
  EXPECT_EQ(m.inputs[0].counter, 5u);
  EXPECT_EQ(m.inputs[1].state, 0);
  EXPECT_EQ(m.inputs[2].state, 1);
  EXPECT_EQ(m.inputs[2].counter, 2u);
  EXPECT_EQ(m.inputs[7].counter, 0xFFFFFFFEu);
  EXPECT_EQ(m.outputs, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(m.timeMs, kTimeMs);
  EXPECT_EQ(m.firstChannel, 1);
}

TEST(Decoder, ExpansionStatusOfEightByEightAndOfSixteenByTwelve) {
  // Expansion payload: type 0x02, an input record count, the records, an output count, one byte
  // per output and the time. With both counts 0 the payload is 11 bytes and the frame 16.
  const DecodeResult small = Decode(FrameOf(Append({0x02, 0x00, 0x00}, kTime)));
  ASSERT_EQ(small.messages.size(), 1u);
  EXPECT_EQ(small.consumed, 16u);
  EXPECT_EQ(small.messages[0].kind, MessageKind::kExpansionStatus);
  EXPECT_TRUE(small.messages[0].inputs.empty());
  EXPECT_TRUE(small.messages[0].outputs.empty());
  EXPECT_EQ(small.messages[0].timeMs, kTimeMs);

  Bytes p = {0x02, 0x08};
  p = Append(p, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // input 9 on
  for (int i = 1; i < 8; ++i) p = Append(p, Bytes(8, 0x00));
  p = Append(p, {0x04, 0x00, 0x00, 0x00, 0x01});  // outputs 9-12, output 12 on
  p = Append(p, kTime);
  // 2 + 8 * 8 + 1 + 4 + 8 = 79; these inputs and outputs are numbered from channel 9.
  ASSERT_EQ(p.size(), 79u);
  const DecodeResult wide = Decode(FrameOf(p));
  ASSERT_EQ(wide.messages.size(), 1u);
  const DecodedMessage& m = wide.messages[0];
  ASSERT_EQ(m.kind, MessageKind::kExpansionStatus) << m.error;
  EXPECT_EQ(m.firstChannel, 9);
  ASSERT_EQ(m.inputs.size(), 8u);
  EXPECT_EQ(m.inputs[0].state, 1);
  EXPECT_EQ(m.outputs, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(m.timeMs, kTimeMs);
}

TEST(Decoder, UsageMeters) {
  // Usage payload: type 0x08, sixteen 8-byte big-endian millisecond meters, the eight inputs
  // first, then the time: 1 + 128 + 8 = 137.
  Bytes p = {0x08};
  p = Append(p, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8});  // input 1: 1000 ms
  for (int i = 1; i < 15; ++i) p = Append(p, Bytes(8, 0x00));
  p = Append(p, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});  // output 8: 2^40 ms
  p = Append(p, kTime);
  ASSERT_EQ(p.size(), 137u);
  const DecodeResult r = Decode(FrameOf(p));
  ASSERT_EQ(r.messages.size(), 1u);
  const DecodedMessage& m = r.messages[0];
  ASSERT_EQ(m.kind, MessageKind::kUsageMeters) << m.error;
  EXPECT_EQ(m.inputUsage, (std::vector<std::int64_t>{1000, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.outputUsage, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, std::int64_t{1} << 40}));
  EXPECT_EQ(m.timeMs, kTimeMs);
}

TEST(Decoder, BadCrcIsReportedAndTheStreamGoesOn) {
  // The login frame with its CRC's last byte changed, then the intact frame.
  const DecodeResult r = Decode({0x01, 0x00, 0x02, 0x10, 0x62, 0x7D, 0xFF, 0x01, 0x00, 0x02, 0x10, 0x61, 0x7D, 0xFF});
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.consumed, 14u);
  EXPECT_EQ(r.messages[0].kind, MessageKind::kBadCrc);
  EXPECT_EQ(r.messages[0].type, 125);
  EXPECT_EQ(r.messages[0].crcField, 0x1062);
  EXPECT_EQ(r.messages[0].crcComputed, 0x1061);
  EXPECT_EQ(r.messages[0].payload, (Bytes{0x7D, 0xFF}));
  EXPECT_EQ(r.messages[1].kind, MessageKind::kLoginResult);
}

TEST(Decoder, CrcFieldFfffIsTheWildcard) {
  // A CRC field of 0xFFFF is not compared; the message is decoded and flagged.
  const DecodeResult r = Decode({0x01, 0x00, 0x02, 0xFF, 0xFF, 0x7D, 0x40});
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].kind, MessageKind::kLoginResult);
  EXPECT_EQ(r.messages[0].level, 0x40);
  EXPECT_TRUE(r.messages[0].crcWildcard);
}

TEST(Decoder, NoiseBeforeTheSyncByteIsReported) {
  // Bytes before a sync byte become one kNoise message; the trailing 0x55 cannot start a frame and
  // is consumed as noise too, so all 10 bytes are used.
  const DecodeResult r = Decode({0xAA, 0xBB, 0x01, 0x00, 0x02, 0x10, 0x61, 0x7D, 0xFF, 0x55});
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].kind, MessageKind::kNoise);
  EXPECT_EQ(r.messages[0].payload, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(r.messages[1].kind, MessageKind::kLoginResult);
  EXPECT_EQ(r.messages[2].kind, MessageKind::kNoise);
  EXPECT_EQ(r.consumed, 10u);
}

TEST(Decoder, IncompleteFrameIsLeftForTheNextCall) {
  // A 16-byte expansion frame followed by the 7-byte login frame.
  const Bytes stream = Append(FrameOf(Append({0x02, 0x00, 0x00}, kTime)), {0x01, 0x00, 0x02, 0x10, 0x61, 0x7D, 0xFF});
  // Fed one byte at a time, keeping what was not consumed, the stream gives the same two
  // messages and nothing else.
  Bytes pending;
  std::vector<DecodedMessage> seen;
  for (std::uint8_t b : stream) {
    pending.push_back(b);
    DecodeResult r = DecodeFrames(pending.data(), pending.size());
    ASSERT_LE(r.consumed, pending.size());
    // Only the consumed prefix is dropped, as a stream reader would do, so a partial frame grows
    // until it decodes.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    for (auto& m : r.messages) seen.push_back(std::move(m));
  }
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, MessageKind::kExpansionStatus);
  EXPECT_EQ(seen[1].kind, MessageKind::kLoginResult);

  // A header whose two payload bytes have not arrived yet consumes nothing.
  const DecodeResult header = Decode({0x01, 0x00, 0x02, 0x10});
  EXPECT_TRUE(header.messages.empty());
  EXPECT_EQ(header.consumed, 0u);
}

TEST(Decoder, UnknownTypeAndMalformedPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    MessageKind kind;
  };
  // Every case is a whole, correctly framed payload, so only the payload decides the kind, and the
  // message carries that payload back.
  const Case cases[] = {
      {"unknown type 99", {0x63, 0x01, 0x02}, MessageKind::kUnknown},
      {"empty frame", {}, MessageKind::kMalformed},
      {"status one byte short", Append(Append({0x01, 0x13}, Bytes(19 + 64 + 8, 0)), Bytes(7, 0)), MessageKind::kMalformed},
      {"status without text length", {0x01}, MessageKind::kMalformed},
      {"expansion without records", Append({0x02, 0x01, 0x00}, kTime), MessageKind::kMalformed},
      // What a device with fewer than 8 inputs sends: a count of (count - 8) mod 256, no records.
      {"expansion count 0xFF", Append({0x02, 0xFF, 0x00}, kTime), MessageKind::kMalformed},
      {"expansion output count beyond the end", Append({0x02, 0x00, 0x09}, kTime), MessageKind::kMalformed},
      {"usage one byte short", Bytes(136, 0x08), MessageKind::kMalformed},
      {"login result too long", {0x7D, 0x80, 0x00}, MessageKind::kMalformed},
      {"login result too short", {0x7D}, MessageKind::kMalformed},
  };
  for (const Case& c : cases) {
    const DecodeResult r = Decode(FrameOf(c.payload));
    ASSERT_EQ(r.messages.size(), 1u) << c.name;
    EXPECT_EQ(r.messages[0].kind, c.kind) << c.name;
    EXPECT_EQ(r.messages[0].payload, c.payload) << c.name;
    if (c.kind == MessageKind::kMalformed) {
      EXPECT_FALSE(r.messages[0].error.empty()) << c.name;
    }
  }
}

TEST(Decoder, ArbitraryBytesStayWithinTheBuffer) {
  // A fixed seed makes every run see the same 2000 inputs.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes b(random() % 64);
    // About a quarter of the bytes are forced to 0x01 so that frame starts occur often.
    for (auto& x : b) x = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x01 : random());
    // On even rounds bytes 1 and 2 hold a length of 0 to 15, so when byte 0 is the sync byte the
    // frame can fit inside the buffer and be decoded instead of left waiting.
    if (b.size() >= 3 && round % 2 == 0) b[1] = 0, b[2] = static_cast<std::uint8_t>(random() % 16);
    const DecodeResult r = Decode(b);
    ASSERT_LE(r.consumed, b.size());
    std::size_t bytes = 0;
    // A frame accounts for its payload plus 5 bytes, noise for its bytes alone.
    for (const DecodedMessage& m : r.messages) bytes += m.payload.size() + (m.kind == MessageKind::kNoise ? 0 : 5);
    EXPECT_EQ(bytes, r.consumed);  // every consumed byte belongs to exactly one reported message
  }
}

}  // namespace
}  // namespace dralocli
