/*
 * Parses account text line by line: ParseAccounts splits on '\n', strips a trailing '\r', skips
 * blank and '#' lines and hands every other line to ParseLine, which splits at the first and last
 * ':' and checks the level with ParseLevel. The first bad line stops parsing, clears the rows
 * gathered so far and records its line number and message, so a result never holds rows together
 * with an error.
 */
#include "accounts.h"

namespace dralosim {
namespace {

constexpr std::size_t kMaxText = 255;  // a login carries each text with a one-byte length

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Level: optional '-', then decimal digits; -1..255.
bool ParseLevel(std::string_view text, int* level) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // At most three digits keeps v within 999, so it cannot overflow; "-0" parses as 0 and "-2"
  // fails the range check.
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < -1 || v > 255) return false;
  *level = v;
  return true;
}

// Returns an empty text and fills *row, or says what is wrong with the line.
std::string ParseLine(std::string_view line, AccountRow* row) {
  const auto first = line.find(':');
  const auto last = line.rfind(':');
  // A single ':' gives first == last, so "bob:128" is refused.
  if (first == std::string_view::npos || first == last)
    return "expected name:password:level";
  const std::string_view name = line.substr(0, first);
  // For "a:b:c:64" the name is "a", the password "b:c" and the level 64.
  const std::string_view password = line.substr(first + 1, last - first - 1);
  const std::string_view level = line.substr(last + 1);
  if (name.empty()) return "empty name";
  if (name.size() > kMaxText) return "name longer than 255 bytes";
  if (password.size() > kMaxText) return "password longer than 255 bytes";
  if (!ParseLevel(level, &row->level)) return "level must be a whole number from -1 to 255";
  row->name = name;
  row->password = password;
  return "";
}

}  // namespace

AccountsResult ParseAccounts(std::string_view text) {
  AccountsResult result;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // end + 1 also drops the '\n'. Skipped lines are still counted, so errorLine matches the
    // file's own numbering.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string error;
    std::size_t firstChar = 0;
    while (firstChar < line.size() && IsBlank(line[firstChar])) ++firstChar;
    // The NUL test comes first, so even a comment line holding a NUL is refused.
    if (line.find('\0') != std::string_view::npos) {
      error = "NUL byte in the line";
    } else if (firstChar == line.size() || line[firstChar] == '#') {
      continue;
    } else {
      AccountRow row;
      error = ParseLine(line, &row);
      if (error.empty()) result.rows.push_back(std::move(row));
    }
    if (!error.empty()) {
      result.rows.clear();
      result.errorLine = lineNumber;
      result.error = std::move(error);
      return result;
    }
  }
  return result;
}

}  // namespace dralosim
