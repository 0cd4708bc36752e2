// Decoder of the frames a device sends: types 1 (status), 2 (expansion status), 8 (usage meters)
// and 125 (login result). Pure: no I/O, no state between calls, every read bounded by the
// buffer, so it can be fed arbitrary bytes.
//
// Nothing is dropped silently: bytes before a sync byte, a frame whose CRC does not match, a
// message of an unknown type and a message whose length does not fit its type are each
// reported as a message of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dralocli {

enum class MessageKind {
  kStatus,          // type 1
  kExpansionStatus, // type 2
  kUsageMeters,     // type 8
  kLoginResult,     // type 125
  kUnknown,         // a verified frame of any other type
  kMalformed,       // a verified frame whose payload does not fit its type
  kBadCrc,          // a frame whose CRC field matches neither the payload nor the wildcard
  kNoise,           // bytes that precede a sync byte
};

struct InputRecord {
  int state = 0;               // the state byte as sent (0 off, 1 on)
  std::uint32_t counter = 0;   // rising edges counted by the device
};

struct DecodedMessage {
  MessageKind kind = MessageKind::kUnknown;
  int type = -1;                       // the type byte; -1 when there is none (noise, empty)
  std::vector<std::uint8_t> payload;   // the payload as received (for noise: the bytes skipped)
  std::uint16_t crcField = 0;          // the CRC field of the frame
  std::uint16_t crcComputed = 0;       // CRC-16 of the payload
  bool crcWildcard = false;            // the CRC field held FFFF, which a receiver does not check
  std::string error;                   // why a frame is malformed

  // kStatus: the model text. kStatus/kExpansionStatus: firstChannel is 1 or 9.
  std::string model;
  int firstChannel = 1;
  std::vector<InputRecord> inputs;     // kStatus, kExpansionStatus
  std::vector<int> outputs;            // kStatus, kExpansionStatus: state bytes
  std::vector<std::int64_t> inputUsage;   // kUsageMeters: 8 values in ms
  std::vector<std::int64_t> outputUsage;  // kUsageMeters: 8 values in ms
  std::int64_t timeMs = 0;             // kStatus, kExpansionStatus, kUsageMeters

  int level = 0;                       // kLoginResult: the result byte, 0..255 (0xFF refused)
};

struct DecodeResult {
  std::vector<DecodedMessage> messages;
  // Bytes taken from the front of the buffer. The rest is the start of an incomplete frame,
  // which the caller keeps and passes again with the bytes that follow.
  std::size_t consumed = 0;
};

// Decodes every complete frame at the front of data[0, size).
DecodeResult DecodeFrames(const std::uint8_t* data, std::size_t size);

// Decodes one payload (type byte first) of a frame whose CRC has been checked.
DecodedMessage DecodePayload(const std::uint8_t* payload, std::size_t size);

}  // namespace dralocli
