/*
 * Table-driven checks that ParseUnsigned and ParseSeconds either accept a text within the given
 * maximum or reject it; the parsed value is compared only when parsing succeeded.
 */
#include "numbers.h"

#include <gtest/gtest.h>

namespace dralo_apps {
namespace {

TEST(Numbers, ParseUnsigned) {
  struct Case {
    const char* text;
    std::uint64_t max;
    bool ok;
    std::uint64_t value;
  };
  // The cases fix what is accepted: decimal with leading zeros, hex with either case of prefix and
  // the full 64-bit range. They also fix what is rejected: one past that range, signs, spaces on
  // either side, empty text, a bare prefix and trailing letters.
  const Case cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"5", 1, false, 0},  // a single digit above max
      {"0x1F", 31, true, 31},
      {"0X1f", 31, true, 31},
      {"0x20", 31, false, 0},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"007", 10, true, 7},
      {"", 10, false, 0},
      {"0x", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1a", 100, false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t v = 0;
    EXPECT_EQ(ParseUnsigned(c.text, c.max, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Numbers, ParseSeconds) {
  double s = 0;
  EXPECT_TRUE(ParseSeconds("2", 10, &s));
  EXPECT_EQ(s, 2.0);
  EXPECT_TRUE(ParseSeconds("0.25", 10, &s));
  EXPECT_EQ(s, 0.25);
  // Only plain decimal, with an optional fraction, at or below the limit passes.
  for (const char* bad : {"", "-1", "11", "1e1", "inf", "nan", "1..2", " 1", "0x1"})
    EXPECT_FALSE(ParseSeconds(bad, 10, &s)) << bad;
}

}  // namespace
}  // namespace dralo_apps
