/*
 * Tests ParseAccounts on accounts texts given as strings: the rows it returns in order, texts kept
 * byte for byte, inputs with no accounts, and refused lines. A refused file is reported with the
 * 1-based number of its first bad line, counting blank and comment lines, and yields no rows at
 * all.
 */
#include "accounts.h"

#include <gtest/gtest.h>

namespace dralosim {
namespace {

TEST(Accounts, GoodFile) {
  const AccountsResult r = ParseAccounts(
      "# operators\n"
      "\n"
      "krubo:krubo:128\r\n"
      "   \t\n"
      "  # indented comment\n"
      "tolm:pass:with:colons:64\n"
      "guest::0\n"
      "blocked:x:-1\n"
      "top:secret:255");  // no final line end
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0].name, "krubo");
  EXPECT_EQ(r.rows[0].password, "krubo");  // the CR of a CRLF line end is not part of it
  EXPECT_EQ(r.rows[0].level, 128);
  // The name ends at the first colon and the level starts after the last one, so the password
  // keeps the colons in between.
  EXPECT_EQ(r.rows[1].password, "pass:with:colons");
  EXPECT_EQ(r.rows[1].level, 64);
  EXPECT_EQ(r.rows[2].password, "");
  EXPECT_EQ(r.rows[3].level, -1);
  EXPECT_EQ(r.rows[4].name, "top");
  EXPECT_EQ(r.rows[4].level, 255);
}

TEST(Accounts, BlanksBelongToTheTexts) {
  const AccountsResult r = ParseAccounts(" ann : pw :0\n");
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.rows[0].name, " ann ");
  EXPECT_EQ(r.rows[0].password, " pw ");
}

TEST(Accounts, EmptyFileHasNoRows) {
  for (const char* text : {"", "\n\n", "# nothing\n"}) {
    const AccountsResult r = ParseAccounts(text);
    EXPECT_TRUE(r.error.empty()) << text;
    EXPECT_TRUE(r.rows.empty()) << text;
  }
}

TEST(Accounts, BadLineIsRefusedWithItsNumber) {
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  // The explicit string lengths keep the NUL bytes inside the texts; a NUL is refused even in a
  // comment line.
  const Case cases[] = {
      {"no colon", "ok:ok:1\nnocolon\n", 2},
      {"one colon", "a:0\n", 1},
      {"empty name", "# c\n:pw:1\n", 2},
      {"level missing", "a:b:\n", 1},
      {"level too high", "a:b:256\n", 1},
      {"level too low", "a:b:-2\n", 1},
      {"level with sign", "a:b:+1\n", 1},
      {"level with blank", "a:b: 1\n", 1},
      {"level not a number", "a:b:admin\n", 1},
      {"level with a CR inside", "a:b:1\r2\n", 1},
      {"name of 256 bytes", std::string(256, 'n') + ":p:0\n", 1},
      {"password of 256 bytes", "n:" + std::string(256, 'p') + ":0\n", 1},
      {"NUL byte", std::string("a:b\0c:0\n", 8), 1},
      {"NUL in a comment line", std::string("#\0\n", 3), 1},
      {"third line bad after good ones", "a:a:0\n\nb:b:x\n", 3},
  };
  for (const Case& c : cases) {
    const AccountsResult r = ParseAccounts(c.text);
    EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_EQ(r.errorLine, c.line) << c.name;
    EXPECT_TRUE(r.rows.empty()) << c.name;
  }
}

TEST(Accounts, LongestTextsAccepted) {
  // 255 bytes is the longest name and password accepted, one less than the 256 refused above.
  const AccountsResult r = ParseAccounts(std::string(255, 'n') + ":" + std::string(255, 'p') + ":0\n");
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.rows[0].name.size(), 255u);
  EXPECT_EQ(r.rows[0].password.size(), 255u);
}

}  // namespace
}  // namespace dralosim
