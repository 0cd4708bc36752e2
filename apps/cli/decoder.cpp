/*
 * Turns bytes from a device into DecodedMessage values. DecodeFrames walks the buffer from the
 * front: bytes before a sync byte become a noise message, and each complete frame has its CRC
 * checked. A verified payload goes to DecodePayload, which dispatches on the type byte to a
 * per-type decoder. Each per-type decoder first checks that the payload size is exactly what its
 * counts imply, else marks the message malformed, so the fixed-offset reads after it stay inside
 * the payload. An incomplete frame at the end is left unconsumed for the caller to pass again with
 * more bytes.
 */
#include "decoder.h"

#include "protocol/codec.h"

namespace dralocli {
namespace {

constexpr int kInputRecordSize = 8;  // state, 0, counter (4, big-endian), 0, 0
constexpr int kTimeSize = 8;         // ms since 1970, big-endian
constexpr int kStatusChannels = 8;   // type 1 always carries inputs and outputs 1-8

// The caller has checked that 8 bytes lie at p.
std::int64_t ReadInt64(const std::uint8_t* p) {
  int pos = 0;
  // Casting each half to uint32_t before combining keeps a high bit in the low half from
  // sign-extending over the high half.
  const auto high = static_cast<std::uint32_t>(dralo::ReadInt32(p, &pos));
  const auto low = static_cast<std::uint32_t>(dralo::ReadInt32(p + pos, &pos));
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// The state comes from byte 0 and the counter from bytes 2-5 of the 8-byte record; bytes 1, 6 and
// 7 are not read.
InputRecord ReadInputRecord(const std::uint8_t* p) {
  InputRecord record;
  record.state = p[0];
  int pos = 0;
  record.counter = static_cast<std::uint32_t>(dralo::ReadInt32(p + 2, &pos));
  return record;
}

// The void decoders call this as return Malformed(...), so a size mismatch ends decoding before
// any field is filled.
void Malformed(DecodedMessage& m, std::string why) {
  m.kind = MessageKind::kMalformed;
  m.error = std::move(why);
}

std::string Sizes(std::size_t got, std::size_t want) {
  return std::to_string(got) + " bytes, expected " + std::to_string(want);
}

// Type 1: 01, text length L, L bytes of model text, 8 input records, 8 output states, time.
void DecodeStatus(DecodedMessage& m) {
  const std::vector<std::uint8_t>& p = m.payload;
  if (p.size() < 2) return Malformed(m, "status message too short to hold its text length");
  // Worked size: a model text of 5 bytes gives 2 + 5 + 8*8 + 8 + 8 = 87, and only a payload of
  // exactly 87 bytes is decoded.
  const std::size_t textLength = p[1];
  const std::size_t want = 2 + textLength + kStatusChannels * kInputRecordSize + kStatusChannels + kTimeSize;
  if (p.size() != want) return Malformed(m, "status message of " + Sizes(p.size(), want));
  std::size_t pos = 2;
  // The text is copied byte for byte with no check of its characters; the formatters escape it
  // when printing.
  m.model.assign(reinterpret_cast<const char*>(p.data() + pos), textLength);
  pos += textLength;
  for (int i = 0; i < kStatusChannels; ++i, pos += kInputRecordSize)
    m.inputs.push_back(ReadInputRecord(p.data() + pos));
  for (int i = 0; i < kStatusChannels; ++i, ++pos) m.outputs.push_back(p[pos]);
  m.timeMs = ReadInt64(p.data() + pos);
  m.firstChannel = 1;
  m.kind = MessageKind::kStatus;
}

// Type 2: 02, NI, NI input records, NO, NO output states, time.
void DecodeExpansionStatus(DecodedMessage& m) {
  const std::vector<std::uint8_t>& p = m.payload;
  if (p.size() < 2) return Malformed(m, "expansion status too short to hold its input count");
  const std::size_t inputCount = p[1];
  // The output count follows the input records, so its offset depends on the first count: with 8
  // inputs it is at 2 + 64 = 66, and the payload must be longer than 66 bytes to hold it.
  const std::size_t outputCountAt = 2 + inputCount * kInputRecordSize;
  if (p.size() <= outputCountAt)
    return Malformed(m, "expansion status of " + std::to_string(p.size()) + " bytes cannot hold " +
                            std::to_string(inputCount) + " input records");
  const std::size_t outputCount = p[outputCountAt];
  // Continuing the example, 8 outputs give 66 + 1 + 8 + 8 = 83 bytes; zero inputs and zero outputs
  // give 2 + 1 + 8 = 11.
  const std::size_t want = outputCountAt + 1 + outputCount + kTimeSize;
  if (p.size() != want)
    return Malformed(m, "expansion status with " + std::to_string(inputCount) + " inputs and " +
                            std::to_string(outputCount) + " outputs of " + Sizes(p.size(), want));
  std::size_t pos = 2;
  for (std::size_t i = 0; i < inputCount; ++i, pos += kInputRecordSize)
    m.inputs.push_back(ReadInputRecord(p.data() + pos));
  ++pos;  // the output count
  for (std::size_t i = 0; i < outputCount; ++i, ++pos) m.outputs.push_back(p[pos]);
  m.timeMs = ReadInt64(p.data() + pos);
  // Expansion channels are numbered from 9, after the eight that the type 1 status carries.
  m.firstChannel = 9;
  m.kind = MessageKind::kExpansionStatus;
}

// Type 8: 08, 8 input meters, 8 output meters, time; every field 8 bytes.
void DecodeUsageMeters(DecodedMessage& m) {
  const std::vector<std::uint8_t>& p = m.payload;
  // The reads below take 17 eight-byte fields from offset 1 onward, 16 meters and then the time,
  // so they depend on this exact-size check.
  if (p.size() != static_cast<std::size_t>(dralo::kUsagePayloadSize))
    return Malformed(m, "usage meters of " + Sizes(p.size(), dralo::kUsagePayloadSize));
  std::size_t pos = 1;
  for (int i = 0; i < kStatusChannels; ++i, pos += 8) m.inputUsage.push_back(ReadInt64(p.data() + pos));
  for (int i = 0; i < kStatusChannels; ++i, pos += 8) m.outputUsage.push_back(ReadInt64(p.data() + pos));
  m.timeMs = ReadInt64(p.data() + pos);
  m.kind = MessageKind::kUsageMeters;
}

// Type 125: 7D, level byte.
void DecodeLoginResult(DecodedMessage& m) {
  const std::vector<std::uint8_t>& p = m.payload;
  if (p.size() != static_cast<std::size_t>(dralo::kLoginResultPayloadSize))
    return Malformed(m, "login result of " + Sizes(p.size(), dralo::kLoginResultPayloadSize));
  // Any byte value is kept as the level; the formatters treat 0xFF as refused.
  m.level = p[1];
  m.kind = MessageKind::kLoginResult;
}

}  // namespace

DecodedMessage DecodePayload(const std::uint8_t* payload, std::size_t size) {
  DecodedMessage m;
  // The raw payload is kept in every case, so a malformed or unknown message can still be shown in
  // hex.
  m.payload.assign(payload, payload + size);
  // A frame whose length field is 0 arrives here with size 0; it has no type byte, so type stays
  // -1.
  if (size == 0) {
    Malformed(m, "empty frame without a type byte");
    return m;
  }
  m.type = payload[0];
  switch (m.type) {
    case dralo::kTypeStatus: DecodeStatus(m); break;
    case dralo::kTypeExpansionStatus: DecodeExpansionStatus(m); break;
    case dralo::kTypeUsageMeters: DecodeUsageMeters(m); break;
    case dralo::kTypeLoginResult: DecodeLoginResult(m); break;
    default: m.kind = MessageKind::kUnknown; break;
  }
  return m;
}

DecodeResult DecodeFrames(const std::uint8_t* data, std::size_t size) {
  DecodeResult result;
  std::size_t pos = 0;
  while (pos < size) {
    // Everything up to the next sync byte, or to the end of the buffer, becomes one noise message
    // and is consumed; it is never kept for a later call.
    if (data[pos] != dralo::kSyncByte) {
      std::size_t end = pos;
      while (end < size && data[end] != dralo::kSyncByte) ++end;
      DecodedMessage noise;
      noise.kind = MessageKind::kNoise;
      noise.payload.assign(data + pos, data + end);
      result.messages.push_back(std::move(noise));
      pos = end;
      continue;
    }
    // A sync byte without a whole header stops the loop with pos on it, so consumed leaves the
    // partial header for the next call.
    if (size - pos < static_cast<std::size_t>(dralo::kFrameHeaderSize)) break;
    // 01, length (2, big-endian), CRC of the payload (2, big-endian), payload.
    const std::size_t length = static_cast<std::size_t>(data[pos + 1]) << 8 | data[pos + 2];
    const auto crcField = static_cast<std::uint16_t>(data[pos + 3] << 8 | data[pos + 4]);
    // Example: length bytes 00 0A give 10. If fewer than 10 payload bytes follow the header,
    // decoding stops here and the whole frame, sync byte included, stays unconsumed.
    if (size - pos - dralo::kFrameHeaderSize < length) break;
    const std::uint8_t* payload = data + pos + dralo::kFrameHeaderSize;
    const std::uint16_t crc = dralo::Crc16(0, payload, length);
    DecodedMessage m;
    // A field equal to the wildcard is accepted unchecked. crcWildcard is set only when the
    // computed CRC differs, so a wildcard field that happens to match is not flagged.
    if (crc == crcField || crcField == dralo::kCrcWildcard) {
      m = DecodePayload(payload, length);
      m.crcWildcard = crc != crcField;
    } else {
      m.kind = MessageKind::kBadCrc;
      // A zero-length payload has no type byte, so type is -1 here, as in DecodePayload.
      m.type = length > 0 ? payload[0] : -1;
      m.payload.assign(payload, payload + length);
    }
    // Both CRC values are stored on every framed message, whatever its kind, so the formatters can
    // show them.
    m.crcField = crcField;
    m.crcComputed = crc;
    result.messages.push_back(std::move(m));
    // A bad-CRC frame is still skipped by its declared length rather than searched byte by byte
    // for the next sync byte.
    pos += dralo::kFrameHeaderSize + length;
  }
  result.consumed = pos;
  return result;
}

}  // namespace dralocli
