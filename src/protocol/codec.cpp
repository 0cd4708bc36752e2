/*
 * Provides a CRC-16 driven by a table built at compile time, and big-endian readers and writers
 * that advance the caller's position or length counter by the field width. FrameMessage uses these
 * to write the sync byte, length and CRC ahead of the copied payload.
 */
#include "protocol/codec.h"

#include <array>
#include <cstring>

#include "platform/system.h"

namespace dralo {

namespace {
// Entry i: i shifted right eight times, XOR 0xA001 whenever a 1 bit falls out.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();
// The two checked entries make any change to the table build fail compilation.
static_assert(kCrcTable[1] == 0xC0C1 && kCrcTable[255] == 0x4040);

// The wire is big-endian whatever the host is; shifts keep this independent of host byte order.
void PutBigEndian(std::uint8_t* dest, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    // Fills from the last byte backwards: value 0x1234 at width 2 gives 12 34, and bits above the
    // width are dropped.
    dest[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}
}  // namespace

std::uint16_t Crc16(std::uint16_t start, const std::uint8_t* data, std::size_t count) {
  unsigned crc = start;
  // The loop only carries crc forward, so feeding a buffer in two pieces, with the first result as
  // start, gives the same CRC as one pass.
  for (std::size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFFu];
  return static_cast<std::uint16_t>(crc);
}

void ReverseBytes(std::uint8_t* bytes, int count) {
  for (int i = 0, j = count - 1; i < j; ++i, --j) {
    std::uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
}

int CopyReversed(std::uint8_t* dest, const std::uint8_t* src, int count) {
  // memmove lets dest and src overlap, including dest == src for an in-place reversal; a count of
  // 0 or less changes nothing and is returned as is.
  if (count > 0) std::memmove(dest, src, static_cast<std::size_t>(count));
  ReverseBytes(dest, count);
  return count;
}

std::int32_t ReadInt16(const std::uint8_t* src, int* pos) {
  *pos += 2;
  // The 16-bit cast sign-extends: bytes FF FE give 0xFFFE and return -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((src[0] << 8) | src[1]));
}

std::int32_t ReadInt32(const std::uint8_t* src, int* pos) {
  *pos += 4;
  std::uint32_t v = (static_cast<std::uint32_t>(src[0]) << 24) |
                    (static_cast<std::uint32_t>(src[1]) << 16) |
                    (static_cast<std::uint32_t>(src[2]) << 8) | src[3];
  return static_cast<std::int32_t>(v);
}

void WriteInt16(std::uint8_t* dest, int* len, std::int32_t value) {
  PutBigEndian(dest, static_cast<std::uint32_t>(value), 2);
  *len += 2;
}

void WriteInt32(std::uint8_t* dest, int* len, std::int32_t value) {
  PutBigEndian(dest, static_cast<std::uint32_t>(value), 4);
  *len += 4;
}

void WriteInt64(std::uint8_t* dest, int* len, std::int64_t value) {
  PutBigEndian(dest, static_cast<std::uint64_t>(value), 8);
  *len += 8;
}

std::int64_t CurrentTimeMillis() { return WallClockMs(); }

int FrameMessage(const std::uint8_t* payload, int n, std::uint8_t* frame) {
  int len = 0;
  frame[len++] = kSyncByte;
  // len goes 1, 3, 5, so a 3-byte payload yields an 8-byte frame.
  WriteInt16(frame + len, &len, n);
  WriteInt16(frame + len, &len, Crc16(0, payload, static_cast<std::size_t>(n)));
  if (n > 0) std::memcpy(frame + len, payload, static_cast<std::size_t>(n));
  return len + n;
}

}  // namespace dralo
