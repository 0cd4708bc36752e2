/*
 * Builds the outbound payloads from a DeviceSnapshot into a caller's buffer, type byte first. Each
 * builder keeps a running length and passes it to the codec writers, which store big-endian bytes
 * at the given pointer and add the field's width to that length. The final length is returned.
 * Input channels go out as eight-byte records, outputs as one byte per channel, and every message
 * ends with the eight-byte time.
 */
#include "protocol/messages.h"

#include <cstring>

#include "protocol/codec.h"

namespace dralo {

namespace {

// Example: 20 becomes 16 and 3 becomes 8.
int Clamp(int count, int lo, int hi) { return count < lo ? lo : (count > hi ? hi : count); }

std::uint8_t Bit(std::uint32_t word, int channel) {
  return static_cast<std::uint8_t>((word >> channel) & 1u);
}

// state, 0x00, counter (32-bit), 0x00 0x00
void WriteInputRecord(const DeviceSnapshot& s, int channel, std::uint8_t* buf, int* len) {
  buf[(*len)++] = Bit(s.inputs, channel);
  buf[(*len)++] = 0x00;
  WriteInt32(buf + *len, len, static_cast<std::int32_t>(s.inputCounters[channel]));
  buf[(*len)++] = 0x00;
  buf[(*len)++] = 0x00;
}

}  // namespace

int BuildStatus(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf) {
  int len = 0;
  buf[len++] = kTypeStatus;
  buf[len++] = kModelTextLength;
  std::memcpy(buf + len, kModelText, kModelTextLength);
  len += kModelTextLength;
  for (int i = 0; i < kBaseChannels; ++i) WriteInputRecord(s, i, buf, &len);
  for (int i = 0; i < kBaseChannels; ++i) buf[len++] = Bit(s.outputs, i);
  // Length is 2 + model text + 8 records of 8 bytes + 8 output bytes + 8 time bytes.
  WriteInt64(buf + len, &len, millis);
  return len;
}

int BuildExpansionStatus(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf) {
  // The words hold 16 channels, so a stored count outside 8-16 reports the nearest real one.
  int inputCount = Clamp(s.inputCount, kBaseChannels, kMaxChannels);
  int outputCount = Clamp(s.outputCount, kBaseChannels, kMaxChannels);
  int len = 0;
  buf[len++] = kTypeExpansionStatus;
  // Counts only the channels past the first eight. 16 gives 8, and 8 gives 0 and an empty loop, so
  // 8 inputs and 16 outputs make 1 + 1 + 0 + 1 + 8 + 8 = 19 bytes.
  buf[len++] = static_cast<std::uint8_t>(inputCount - kBaseChannels);
  for (int j = kBaseChannels; j < inputCount; ++j) WriteInputRecord(s, j, buf, &len);
  buf[len++] = static_cast<std::uint8_t>(outputCount - kBaseChannels);
  for (int k = kBaseChannels; k < outputCount; ++k) buf[len++] = Bit(s.outputs, k);
  WriteInt64(buf + len, &len, millis);
  return len;
}

int BuildUsageMeters(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf) {
  int len = 0;
  buf[len++] = kTypeUsageMeters;
  // 1 + 8*8 + 8*8 + 8 = 137 bytes.
  for (int i = 0; i < kBaseChannels; ++i) WriteInt64(buf + len, &len, s.inputUsage[i]);
  for (int i = 0; i < kBaseChannels; ++i) WriteInt64(buf + len, &len, s.outputUsage[i]);
  WriteInt64(buf + len, &len, millis);
  return len;
}

int BuildLoginResult(int result, std::uint8_t* buf) {
  buf[0] = kTypeLoginResult;
  // kLoginRefused (-1) goes out as 0xFF, and any other result keeps only its low byte.
  buf[1] = static_cast<std::uint8_t>(result & 0xFF);
  return kLoginResultPayloadSize;
}

}  // namespace dralo
