// Text forms of a decoded message: a few human-readable lines, or one JSON object.
#pragma once

#include <string>

#include "decoder.h"

namespace dralocli {

// One or more lines, each ending in '\n'.
std::string FormatHuman(const DecodedMessage& m);
// One JSON object on one line, ending in '\n'.
std::string FormatJson(const DecodedMessage& m);

// "2024-05-01 12:00:00.123 UTC" for ms since 1970 (or the number when out of range).
std::string FormatUtc(std::int64_t ms);
std::string HexText(const std::vector<std::uint8_t>& bytes);

}  // namespace dralocli
