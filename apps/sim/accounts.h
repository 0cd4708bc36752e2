// The login account file of dralo-sim: one account a line, "name:password:level".
//
//  - The name runs to the first ':', the level follows the last ':', and the password is all
//    in between, so a password may hold ':' while a name may not.
//  - Name: 1-255 bytes; password: 0-255 bytes (a login carries each with a one-byte length).
//    Both are taken byte for byte: blanks are part of them.
//  - Level: decimal -1..255 (-1 refuses the login; 128, 64 and 0 are the usual levels).
//  - A line that is empty or holds only blanks, and a line whose first non-blank character is
//    '#', is skipped. A trailing "\r" (a file written with CRLF line ends) is removed.
//  - A NUL byte anywhere is refused.
// Pure: the caller reads the file; ParseAccounts only looks at its text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dralosim {

struct AccountRow {
  std::string name;
  std::string password;
  int level = 0;
};

struct AccountsResult {
  std::vector<AccountRow> rows;  // in file order, when error is empty
  int errorLine = 0;             // 1-based line of the first bad line
  std::string error;             // empty on success
};

AccountsResult ParseAccounts(std::string_view text);

}  // namespace dralosim
