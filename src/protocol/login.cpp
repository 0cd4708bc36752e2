/*
 * Keeps the accounts as a shared pointer to an immutable vector behind a mutex. Readers copy the
 * pointer under the lock and search their snapshot without it. SetAccounts builds the new vector
 * before locking and only swaps the pointer, so a login check in progress keeps the rows it
 * started with. Every call must come before ReleaseAccounts, which frees the table.
 */
#include "protocol/login.h"

#include <cstdio>
#include <memory>

#include "platform/mutex.h"

namespace dralo {

namespace {

struct AccountTable {
  CMutex mutex;
  std::shared_ptr<const std::vector<Account>> rows GUARDED_BY(mutex);
};

AccountTable* NewTableWithDefaults() {
  auto* t = new AccountTable();
  // The table is not yet visible to other threads, but the lock lets the guarded write pass the
  // analysis.
  MutexLock lock(&t->mutex);
  t->rows = std::make_shared<const std::vector<Account>>(std::vector<Account>{
      {"krubo", "krubo", 128},
      {"tolm", "tolm", 64},
      {"vifel", "vifel", 0},
  });
  return t;
}

// Lives until ReleaseAccounts, when the library is unloaded.
AccountTable* g_table = NewTableWithDefaults();

AccountTable& Table() { return *g_table; }

std::shared_ptr<const std::vector<Account>> Rows() {
  AccountTable& t = Table();
  MutexLock lock(&t.mutex);
  return t.rows;
}

// Whole-text comparison whose time depends on the stored text's length only, not on where the
// received text first differs.
bool SameText(const std::string& received, const std::string& stored) {
  // A length mismatch sets diff up front: "ab" against "abc" compares a, b, then 0 with c, and
  // received bytes past the stored length are never read.
  unsigned diff = received.size() == stored.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    unsigned char r = i < received.size() ? static_cast<unsigned char>(received[i]) : 0u;
    diff |= static_cast<unsigned>(r ^ static_cast<unsigned char>(stored[i]));
  }
  return diff == 0;
}

}  // namespace

void SetAccounts(std::vector<Account> accounts) {
  auto rows = std::make_shared<const std::vector<Account>>(std::move(accounts));
  AccountTable& t = Table();
  MutexLock lock(&t.mutex);
  t.rows = std::move(rows);
}

std::vector<Account> Accounts() { return *Rows(); }

void ReleaseAccounts() {
  delete g_table;
  g_table = nullptr;
}

int CheckLogin(const std::string& name, const std::string& password) {
  auto rows = Rows();
  // Rows are tried in table order and the first match gives the level, so with duplicate
  // credentials the earlier row wins.
  for (const Account& row : *rows) {
    bool match;
    // An empty name means the password field carries the Base64 of a row's name, a colon and its
    // password.
    if (name.empty()) {
      match = SameText(password, Base64Encode(row.name + ":" + row.password));
    } else {
      // Both comparisons always run, so a wrong name costs the same as a wrong password.
      bool nameMatches = SameText(name, row.name);
      bool passwordMatches = SameText(password, row.password);
      match = nameMatches && passwordMatches;
    }
    if (match) return row.level;
  }
  return kLoginRefused;
}

std::string Base64Encode(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact output length: 4 input bytes reserve and produce 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte yields two characters and ==, and two leftover bytes yield three
    // characters and =.
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EscapeForLog(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      // Any byte outside printable ASCII becomes four characters, so a newline turns into \x0a;
      // esc holds those four and the terminator.
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace dralo
