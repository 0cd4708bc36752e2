// Internal to the library (also linked by dralo-cli). The message envelope, its CRC-16 and the
// big-endian field codec.
//
// Envelope: sync byte 0x01, 16-bit payload length, CRC-16/ARC of the payload, then the payload,
// whose first byte is the message type. Every multi-byte field is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dralo {

constexpr std::uint8_t kSyncByte = 0x01;      // first byte of every frame
constexpr int kFrameHeaderSize = 5;           // sync, length (2), CRC (2)
constexpr int kMaxPayload = 65535;            // the length field holds 16 bits
constexpr std::uint16_t kCrcWildcard = 0xFFFF;  // a received CRC field that is never compared

// Message types.
constexpr std::uint8_t kTypeStatus = 1;           // out: model text, inputs/outputs 1-8
constexpr std::uint8_t kTypeExpansionStatus = 2;  // out: inputs/outputs 9 and up
constexpr std::uint8_t kTypeRequest = 5;          // in: request code (2 = usage meters)
constexpr std::uint8_t kTypeUsageMeters = 8;      // out: usage meters
constexpr std::uint8_t kTypeOutputCommand = 10;   // in: close/open/toggle/pulse/set outputs
constexpr std::uint8_t kTypeLoginResult = 125;    // out: access level of a login
constexpr std::uint8_t kTypeLogin = 126;          // in: user name and password

constexpr int kRequestUsageMeters = 2;  // request code of type 5 that asks for type 8

// Sub-commands of type 10.
constexpr int kCmdClose = 1;
constexpr int kCmdOpen = 2;
constexpr int kCmdToggle = 3;
constexpr int kCmdPulse = 6;
constexpr int kCmdPulseMask = 7;
constexpr int kCmdSetOutputs = 10;

// Payload sizes of the outbound messages.
constexpr int kStatusPayloadSize = 101;
constexpr int kUsagePayloadSize = 137;
constexpr int kLoginResultPayloadSize = 2;
constexpr char kModelText[] = "vx925 3.4.1113.1200";
constexpr int kModelTextLength = 19;

// CRC-16/ARC (reflected polynomial 0xA001, no final XOR), continuing from `start`.
std::uint16_t Crc16(std::uint16_t start, const std::uint8_t* data, std::size_t count);

void ReverseBytes(std::uint8_t* bytes, int count);
int CopyReversed(std::uint8_t* dest, const std::uint8_t* src, int count);

// Readers take a pointer at the field and advance *pos by the field's width. ReadInt16
// sign-extends: FF FF reads as -1.
std::int32_t ReadInt16(const std::uint8_t* src, int* pos);
std::int32_t ReadInt32(const std::uint8_t* src, int* pos);
// Writers take a pointer at the field and advance *len by the field's width. WriteInt16 writes
// the low 16 bits of its value.
void WriteInt16(std::uint8_t* dest, int* len, std::int32_t value);
void WriteInt32(std::uint8_t* dest, int* len, std::int32_t value);
void WriteInt64(std::uint8_t* dest, int* len, std::int64_t value);

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t CurrentTimeMillis();

// Writes the frame of `payload` (n bytes, 0..kMaxPayload) into `frame`, which has room for
// n + kFrameHeaderSize bytes. Returns the frame length.
int FrameMessage(const std::uint8_t* payload, int n, std::uint8_t* frame);

}  // namespace dralo
