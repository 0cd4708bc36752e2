// The envelope's CRC-16 and the big-endian field codec, checked against published vectors and
// bytes written out by hand.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using dralo_test::Bytes;
using dralo_test::FromHex;
using dralo_test::ToHex;

// Runs the CRC over the text's bytes; the optional start value lets a test continue a CRC from an
// earlier range.
std::uint16_t CrcOf(const std::string& text, std::uint16_t start = 0) {
  return dralo::Crc16(start, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Crc16, PublishedCheckValue) {
  // CRC-16/ARC: poly 0x8005 reflected, init 0, no final XOR; check value over "123456789".
  EXPECT_EQ(CrcOf("123456789"), 0xBB3D);
}

// With no bytes there is nothing to fold in, so the result is exactly the start value, whatever it
// is.
TEST(Crc16, EmptyRangeKeepsTheStartValue) {
  EXPECT_EQ(dralo::Crc16(0, nullptr, 0), 0x0000);
  EXPECT_EQ(dralo::Crc16(0x1234, nullptr, 0), 0x1234);
}

TEST(Crc16, TableEntriesOfTheReflectedPolynomial) {
  // With start value 0, one byte b gives table[b]: entry 1 is 0xC0C1, entry 255 is 0x4040, and
  // entry 0x80 is the polynomial 0xA001 itself.
  const std::uint8_t one = 0x01, top = 0xFF, half = 0x80, zero = 0x00;
  EXPECT_EQ(dralo::Crc16(0, &one, 1), 0xC0C1);
  EXPECT_EQ(dralo::Crc16(0, &top, 1), 0x4040);
  EXPECT_EQ(dralo::Crc16(0, &half, 1), 0xA001);
  EXPECT_EQ(dralo::Crc16(0, &zero, 1), 0x0000);
}

TEST(Crc16, ContinuesFromAStartValue) {
  // The CRC of a range split in two equals the CRC of the whole when the second half starts
  // from the first half's result.
  const std::string whole = "123456789";
  // The split runs from 0 to the full length inclusive, so an empty first half and an empty second
  // half are both covered.
  for (std::size_t split = 0; split <= whole.size(); ++split) {
    std::uint16_t first = CrcOf(whole.substr(0, split));
    EXPECT_EQ(CrcOf(whole.substr(split), first), 0xBB3D) << "split at " << split;
  }
}

// The same three payload bytes and CRC C091 reappear in the framing test below and inside the
// type-99 data of the command tests.
TEST(Crc16, PayloadOfTheUsageRequest) {
  const Bytes payload = {0x05, 0x00, 0x02};
  EXPECT_EQ(dralo::Crc16(0, payload.data(), payload.size()), 0xC091);
}

// One reader case: the field's bytes as hex text, a width of 2 or 4, and the signed value
// expected.
struct ReadCase {
  const char* name;
  const char* bytes;
  int width;
  std::int32_t expected;
};

TEST(Codec, ReadersAreBigEndianAndSignExtendSixteenBits) {
  const ReadCase cases[] = {
      {"16 all ones", "FF FF", 2, -1},
      {"16 sign bit", "80 00", 2, -32768},
      {"16 small", "00 03", 2, 3},
      {"16 largest positive", "7F FF", 2, 32767},
      {"16 byte order", "12 34", 2, 0x1234},
      {"32 minus two", "FF FF FF FE", 4, -2},
      {"32 byte order", "12 34 56 78", 4, 0x12345678},
      {"32 sign bit", "80 00 00 00", 4, INT32_MIN},
      {"32 small", "00 00 01 2C", 4, 300},
  };
  for (const ReadCase& c : cases) {
    // The reader takes a pointer at the field; the position is only advanced, never added.
    Bytes buf = FromHex(std::string("AA ") + c.bytes + " BB");
    int pos = 1;
    std::int32_t v = c.width == 2 ? dralo::ReadInt16(buf.data() + pos, &pos)
                                  : dralo::ReadInt32(buf.data() + pos, &pos);
    EXPECT_EQ(v, c.expected) << c.name;
    // After a read, the position has moved past exactly the field's width.
    EXPECT_EQ(pos, 1 + c.width) << c.name;
  }
}

// 65539 is 0x10003, so only 0003 reaches the buffer.
TEST(Codec, WriteInt16KeepsOnlyTheLowSixteenBits) {
  struct {
    std::int32_t value;
    const char* bytes;
  } cases[] = {{65539, "0003"}, {0x1234, "1234"}, {-1, "FFFF"}, {0xC091, "C091"}, {0, "0000"}};
  for (const auto& c : cases) {
    // The EE bytes on both sides show that exactly two bytes are written, at the given pointer.
    std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int len = 1;
    dralo::WriteInt16(buf + len, &len, c.value);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(ToHex(Bytes(buf, buf + 4)), std::string("EE") + c.bytes + "EE") << c.value;
  }
}

TEST(Codec, WriteInt32IsBigEndian) {
  std::uint8_t buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  int len = 1;
  dralo::WriteInt32(buf + len, &len, 0x01020304);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(ToHex(Bytes(buf, buf + 6)), "EE01020304EE");
  len = 0;
  dralo::WriteInt32(buf, &len, -2);
  EXPECT_EQ(ToHex(Bytes(buf, buf + 4)), "FFFFFFFE");
}

TEST(Codec, WriteInt64OfAMillisecondTime) {
  std::uint8_t buf[10];
  std::memset(buf, 0xEE, sizeof buf);
  int len = 1;
  // A millisecond time fits in the low five bytes, so the eight big-endian bytes start with three
  // zero bytes.
  dralo::WriteInt64(buf + len, &len, 1487880000123LL);
  EXPECT_EQ(len, 9);
  EXPECT_EQ(ToHex(Bytes(buf, buf + 10)), "EE0000015A6C8F127BEE");
  len = 0;
  dralo::WriteInt64(buf, &len, -1);
  EXPECT_EQ(ToHex(Bytes(buf, buf + 8)), "FFFFFFFFFFFFFFFF");
}

TEST(Codec, WrittenFieldsReadBack) {
  // The 16-bit round trip returns the low 16 bits read as signed: 65535 and 0x7FFFFFFF give -1,
  // and INT32_MIN gives 0.
  for (std::int32_t v : {0, 1, -1, 255, 256, 32767, -32768, 65535, 0x7FFFFFFF, INT32_MIN}) {
    std::uint8_t buf[4];
    int w = 0, r = 0;
    dralo::WriteInt32(buf, &w, v);
    EXPECT_EQ(dralo::ReadInt32(buf, &r), v);
    w = 0;
    r = 0;
    dralo::WriteInt16(buf, &w, v);
    EXPECT_EQ(dralo::ReadInt16(buf, &r), static_cast<std::int16_t>(v & 0xFFFF));
  }
}

TEST(Codec, ReverseBytes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"010203", "030201"}, {"0102", "0201"}, {"01", "01"}, {"", ""}, {"0102030405", "0504030201"}};
  for (const auto& c : cases) {
    Bytes b = FromHex(c.in);
    b.push_back(0xEE);  // a guard byte past the range stays untouched
    // The count excludes the guard byte; the empty case reverses zero bytes and must leave the
    // guard alone.
    dralo::ReverseBytes(b.data(), static_cast<int>(b.size()) - 1);
    EXPECT_EQ(ToHex(b), std::string(c.out) + "EE") << c.in;
  }
  Bytes dest(3, 0);
  const Bytes src = {0x0A, 0x0B, 0x0C};
  // CopyReversed returns the number of bytes it copied.
  EXPECT_EQ(dralo::CopyReversed(dest.data(), src.data(), 3), 3);
  EXPECT_EQ(ToHex(dest), "0C0B0A");
}

TEST(Codec, FramingOfAUsageRequest) {
  const Bytes payload = {0x05, 0x00, 0x02};
  // The frame is the five-byte header (sync byte, big-endian length, big-endian CRC) followed by
  // the payload.
  Bytes frame(payload.size() + dralo::kFrameHeaderSize);
  int n = dralo::FrameMessage(payload.data(), static_cast<int>(payload.size()), frame.data());
  EXPECT_EQ(n, 8);
  // Sync 01, length 0003, CRC C091, then the payload 05 00 02.
  EXPECT_EQ(ToHex(frame), "010003C091050002");
}

TEST(Codec, FramingWritesTheComputedCrcEvenWhenItIsTheWildcard) {
  // Find a two-byte payload whose CRC is 0xFFFF; the sender must still write it as computed.
  Bytes payload(2);
  bool found = false;
  // Tries every two-byte payload in turn and stops at the first whose CRC is 0xFFFF; the ASSERT
  // below stops the test if none exists.
  for (int v = 0; v < 65536 && !found; ++v) {
    payload[0] = static_cast<std::uint8_t>(v >> 8);
    payload[1] = static_cast<std::uint8_t>(v);
    found = dralo::Crc16(0, payload.data(), 2) == 0xFFFF;
  }
  ASSERT_TRUE(found);
  Bytes frame(7);
  dralo::FrameMessage(payload.data(), 2, frame.data());
  EXPECT_EQ(ToHex(frame), "010002FFFF" + ToHex(payload));
  // dralo_test::Frame builds the same frame independently, so both encoders must agree on this
  // case as well.
  EXPECT_EQ(ToHex(frame), ToHex(dralo_test::Frame(payload)));
}

TEST(Codec, FramingMatchesAnIndependentEncoderForManySizes) {
  // The sizes cross the one-byte boundary (255, 300, 4096), so the high byte of the length field
  // is exercised too.
  for (int n : {1, 2, 16, 101, 137, 255, 300, 4096}) {
    Bytes payload(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes frame(payload.size() + 5);
    EXPECT_EQ(dralo::FrameMessage(payload.data(), n, frame.data()), n + 5);
    EXPECT_EQ(ToHex(frame), ToHex(dralo_test::Frame(payload))) << n;
  }
}

TEST(Codec, CurrentTimeMillisIsTheUtcWallClock) {
  auto wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t before = wall();
  std::int64_t now = dralo::CurrentTimeMillis();
  std::int64_t after = wall();
  // Each side allows 1 ms of slack, so the library's clock need only lie between two readings of
  // the system clock.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
}

}  // namespace
