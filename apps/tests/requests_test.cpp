/*
 * Checks the request builders against payloads written out byte by byte, the 255-byte limit of
 * Login's texts, and which separators and errors the hex parser accepts.
 */
#include "requests.h"

#include <gtest/gtest.h>

namespace dralocli {
namespace {

TEST(Requests, PayloadsWrittenByHand) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // Multi-byte numbers go high byte first, so 1000 is 00 00 03 E8. Mask and states take one byte
  // each unless either exceeds a byte or wide is asked for, then two bytes each. Login puts a
  // length byte before each text, so empty texts give 7E 00 00. Frame puts five bytes ahead of the
  // payload, which follows unchanged.
  const Case cases[] = {
      {"usage", UsageRequest(), {0x05, 0x00, 0x02}},
      {"close 3", CloseOutput(3), {0x0A, 0x01, 0x00, 0x03}},
      {"open 1", OpenOutput(1), {0x0A, 0x02, 0x00, 0x01}},
      {"toggle 16", ToggleOutput(16), {0x0A, 0x03, 0x00, 0x10}},
      {"pulse 1 for 1000", PulseOutput(1, 1000), {0x0A, 0x06, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE8}},
      {"pulse 2 for 2^32-1", PulseOutput(2, 0xFFFFFFFF), {0x0A, 0x06, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"pulse mask narrow", PulseOutputs(0x81, 0x01, 500, false), {0x0A, 0x07, 0x81, 0x01, 0x00, 0x00, 0x01, 0xF4}},
      {"pulse mask wide by value", PulseOutputs(0x0101, 0x0100, 500, false),
       {0x0A, 0x07, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xF4}},
      {"pulse mask wide by choice", PulseOutputs(0x01, 0x01, 1, true),
       {0x0A, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"set narrow", SetOutputs(0x80, 0x80, false), {0x0A, 0x0A, 0x80, 0x80}},
      {"set wide by mask", SetOutputs(0x0100, 0x0000, false), {0x0A, 0x0A, 0x01, 0x00, 0x00, 0x00}},
      {"set wide by states", SetOutputs(0x01, 0x0101, false), {0x0A, 0x0A, 0x00, 0x01, 0x01, 0x01}},
      {"set wide by choice", SetOutputs(0x01, 0x01, true), {0x0A, 0x0A, 0x00, 0x01, 0x00, 0x01}},
      {"login tolm", Login("tolm", "tolm"), {0x7E, 0x04, 't', 'o', 'l', 'm', 0x04, 't', 'o', 'l', 'm'}},
      {"login empty", Login("", ""), {0x7E, 0x00, 0x00}},
      {"frame of usage request", Frame({0x05, 0x00, 0x02}), {0x01, 0x00, 0x03, 0xC0, 0x91, 0x05, 0x00, 0x02}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// 255 is the most a length byte holds, so with both texts that long the length bytes sit at index
// 1 and at 2 + 255, and the payload is 3 + 510 bytes.
TEST(Requests, LoginTextsOf255Bytes) {
  const std::string user(255, 'u'), password(255, 'p');
  const Bytes b = Login(user, password);
  ASSERT_EQ(b.size(), 3u + 255u + 255u);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(b[2 + 255], 0xFF);
  EXPECT_EQ(b.back(), 'p');
}

TEST(Requests, ParseHex) {
  struct Case {
    const char* text;
    bool ok;
    Bytes want;
  };
  // Hex digit pairs may run together or be split by spaces, colons, dashes or tabs. An odd digit
  // count, a digit split from its pair, a non-hex letter, a 0x prefix or no digits at all fail.
  const Case cases[] = {
      {"01 00 03", true, {0x01, 0x00, 0x03}},
      {"010003", true, {0x01, 0x00, 0x03}},
      {"7d:Ff", true, {0x7D, 0xFF}},
      {"0a-0B", true, {0x0A, 0x0B}},
      {"  01\t", true, {0x01}},
      {"", false, {}},
      {"   ", false, {}},
      {"0", false, {}},
      {"0 1", false, {}},
      {"0g", false, {}},
      {"0x01", false, {}},
  };
  for (const Case& c : cases) {
    Bytes got;
    std::string error;
    EXPECT_EQ(ParseHex(c.text, &got, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
    // Every rejection must come with a non-empty error text.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace dralocli
