// Internal to the library. The login account table and the checks of a login message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dralo {

constexpr int kLoginRefused = -1;  // sent as 0xFF

struct Account {
  std::string name;
  std::string password;
  int level;
};

// Replaces the table (any thread). Rows are copied.
void SetAccounts(std::vector<Account> accounts);
// The table as it stands now; the three default rows until SetAccounts is called.
std::vector<Account> Accounts();
// Frees the table when the library is unloaded.
void ReleaseAccounts();

// The level of the first row whose name and password both equal the texts given, or
// kLoginRefused. With an empty name the password is compared with the Base64 text of
// "name:password" of each row instead. Comparisons are whole-text, byte for byte, and take the
// same time wherever the first difference lies.
int CheckLogin(const std::string& name, const std::string& password);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64Encode(const std::string& bytes);

// Writes a received text so that it cannot break or forge a log line: printable ASCII stays,
// every other byte becomes \xHH.
std::string EscapeForLog(const std::string& text);

}  // namespace dralo
