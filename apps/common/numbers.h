// Number parsing shared by dralo-sim's console and dralo-cli's arguments. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace dralo_apps {

// Parses a whole text as an unsigned number, decimal or "0x" hex: no sign, no blanks, no
// trailing characters. Returns false when the text is anything else or the value exceeds max.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value);

// Parses a whole text as a non-negative decimal number of seconds ("2", "0.5"), at most max.
bool ParseSeconds(std::string_view text, double max, double* seconds);

}  // namespace dralo_apps
