// Payloads of the messages a client sends to a device, built byte by byte. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dralocli {

using Bytes = std::vector<std::uint8_t>;

// Channel numbers count from 1 as on the wire: channel n is bit n - 1 of a mask.
Bytes UsageRequest();                                    // 05 00 02
Bytes CloseOutput(int channel);                          // 0A 01 channel16
Bytes OpenOutput(int channel);                           // 0A 02 channel16
Bytes ToggleOutput(int channel);                         // 0A 03 channel16
Bytes PulseOutput(int channel, std::uint32_t ms);        // 0A 06 channel16 ms32
// Narrow layout (one byte per mask) when both masks fit in 8 bits and `wide` is false, else
// the wide layout (two bytes per mask).
Bytes PulseOutputs(int mask, int states, std::uint32_t ms, bool wide);  // 0A 07 ...
Bytes SetOutputs(int mask, int states, bool wide);                      // 0A 0A ...
// 7E, U, user, P, password. The caller keeps both texts within 255 bytes.
Bytes Login(const std::string& user, const std::string& password);

// The whole frame around a payload of at most 65535 bytes.
Bytes Frame(const Bytes& payload);

// Parses hex text ("01 00 03", "010003", "01:00:03"): pairs of hex digits, optionally
// separated by blanks, ':' or '-'. Returns false with `error` set for anything else.
bool ParseHex(const std::string& text, Bytes* out, std::string* error);

}  // namespace dralocli
