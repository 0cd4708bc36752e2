// Fuzz target: dralo-sim's loader of the --accounts file (text in, rows or one error out).
//
// Checked: an error names a line that exists and comes with no rows; accepted rows keep the
// limits a login message can carry (name 1-255 bytes without ':' or NUL, password 0-255 bytes
// without NUL, level -1..255); and the rows written back as "name:password:level" lines load
// again to the very same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "accounts fuzz invariant broken: %s\n", what);
  std::abort();
}

int LineCount(std::string_view text) {
  int lines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++lines;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  dralosim::AccountsResult result = dralosim::ParseAccounts(text);

  if (!result.error.empty()) {
    if (!result.rows.empty()) Fail("rows returned beside an error");
    if (result.errorLine < 1 || result.errorLine > LineCount(text)) Fail("error line out of range");
    return 0;
  }
  if (result.errorLine != 0) Fail("error line without an error");

  std::string written;
  for (const auto& row : result.rows) {
    if (row.name.empty() || row.name.size() > 255) Fail("name length");
    if (row.password.size() > 255) Fail("password length");
    if (row.name.find(':') != std::string::npos) Fail("':' in a name");
    if (row.name.find('\0') != std::string::npos || row.password.find('\0') != std::string::npos) {
      Fail("NUL in a text");
    }
    if (row.level < -1 || row.level > 255) Fail("level range");
    written += row.name + ":" + row.password + ":" + std::to_string(row.level) + "\n";
  }

  // Written back, the rows must load to themselves.
  dralosim::AccountsResult again = dralosim::ParseAccounts(written);
  if (!again.error.empty()) Fail("rows written back do not load");
  if (again.rows.size() != result.rows.size()) Fail("rows written back load to another count");
  for (std::size_t i = 0; i < again.rows.size(); ++i) {
    if (again.rows[i].name != result.rows[i].name ||
        again.rows[i].password != result.rows[i].password ||
        again.rows[i].level != result.rows[i].level) {
      Fail("rows written back load to other rows");
    }
  }
  return 0;
}
