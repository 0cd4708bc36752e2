/*
 * Parses numeric text: ParseUnsigned takes decimal or "0x" hex and checks the bound before each
 * step, and ParseSeconds filters the characters before strtod. Both leave the output untouched on
 * failure.
 */
#include "numbers.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace dralo_apps {

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  unsigned base = 10;
  // A bare "0x" is too short to switch to hex, so it fails at 'x' as a decimal digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checked before multiplying so v never wraps: with max 255, v 25 and digit 6, (255 - 6) / 10
    // = 24 < 25, so "256" is refused.
    if (digit > max || v > (max - digit) / base) return false;  // v * base + digit > max
    v = v * base + digit;
  }
  *value = v;
  return true;
}

bool ParseSeconds(std::string_view text, double max, double* seconds) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // "1.2.3" passes the character filter, but strtod stops at the second dot, so the end check
  // refuses it.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < 0 || v > max) return false;
  *seconds = v;
  return true;
}

}  // namespace dralo_apps
