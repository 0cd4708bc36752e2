// Internal to the library. Builders of the four outbound messages. Each writes a payload (type
// byte first) into a buffer of kBuildBufferSize bytes and returns its length.
#pragma once

#include <cstdint>

namespace dralo {

constexpr int kBuildBufferSize = 255;
constexpr int kBaseChannels = 8;      // channels in the type-1 message; counters and meters
constexpr int kMaxChannels = 16;      // the I/O words hold 16 channels

// One consistent view of a device, taken under its lock.
struct DeviceSnapshot {
  std::uint32_t inputs = 0;   // low 16 bits of the input word
  std::uint32_t outputs = 0;  // low 16 bits of the output word
  int inputCount = 8;
  int outputCount = 8;
  std::uint32_t inputCounters[kMaxChannels] = {};  // 8-15 are always 0
  std::int64_t inputUsage[kBaseChannels] = {};
  std::int64_t outputUsage[kBaseChannels] = {};
};

// Type 1: model text, inputs 1-8 with counters, outputs 1-8, time. Always 101 bytes.
int BuildStatus(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf);
// Type 2: inputs 9.. with counters, outputs 9.., time. Counts outside 8-16 are limited to 8-16.
int BuildExpansionStatus(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf);
// Type 8: usage meters of inputs 1-8 and outputs 1-8, time. Always 137 bytes.
int BuildUsageMeters(const DeviceSnapshot& s, std::int64_t millis, std::uint8_t* buf);
// Type 125: the low byte of the login result. Always 2 bytes.
int BuildLoginResult(int result, std::uint8_t* buf);

}  // namespace dralo
