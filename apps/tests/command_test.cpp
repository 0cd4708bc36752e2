/*
 * Tests ParseCommand, which turns one console line into a ParsedCommand for a given device count.
 * Good lines are checked field by field against a table, bad lines must give an error text and
 * leave the kind at kNone, and device numbers are checked against the count passed in, here 3.
 */
#include "command.h"

#include <gtest/gtest.h>

namespace dralosim {
namespace {

constexpr int kDevices = 3;

TEST(Command, GoodLines) {
  struct Case {
    const char* line;
    CommandKind kind;
    int device, channel, mask, states;
    std::uint32_t ms, count, period;
  };
  // Fields a command does not use keep their defaults in every row: device -1, count 1, the others
  // 0. Numbers may be decimal or 0x hex, as the outputs row shows with 0x0300 and 768.
  const Case cases[] = {
      {"", CommandKind::kNone, -1, 0, 0, 0, 0, 1, 0},
      {"   \t", CommandKind::kNone, -1, 0, 0, 0, 0, 1, 0},
      {"# a comment", CommandKind::kNone, -1, 0, 0, 0, 0, 1, 0},
      {"status", CommandKind::kStatus, -1, 0, 0, 0, 0, 1, 0},
      {"status 2", CommandKind::kStatus, 2, 0, 0, 0, 0, 1, 0},
      {"input 0 15 1", CommandKind::kInput, 0, 15, 0, 1, 0, 1, 0},
      {"  input\t1  0x3 0\r", CommandKind::kInput, 1, 3, 0, 0, 0, 1, 0},
      {"inputs 1 0xFFFF 0x0101", CommandKind::kInputs, 1, 0, 0xFFFF, 0x0101, 0, 1, 0},
      {"output 2 7 1", CommandKind::kOutput, 2, 7, 0, 1, 0, 1, 0},
      {"outputs 0 0x0300 768", CommandKind::kOutputs, 0, 0, 0x0300, 0x0300, 0, 1, 0},
      {"pulse 0 2 50", CommandKind::kPulse, 0, 2, 0, 0, 50, 1, 0},
      {"pulse 0 2 50 10 51", CommandKind::kPulse, 0, 2, 0, 0, 50, 10, 51},
      {"disconnect 2", CommandKind::kDisconnect, 2, 0, 0, 0, 0, 1, 0},
      {"wait 0", CommandKind::kWait, -1, 0, 0, 0, 0, 1, 0},
      {"wait 3600000", CommandKind::kWait, -1, 0, 0, 0, 3600000, 1, 0},
      {"help", CommandKind::kHelp, -1, 0, 0, 0, 0, 1, 0},
      {"quit", CommandKind::kQuit, -1, 0, 0, 0, 0, 1, 0},
      {"exit", CommandKind::kQuit, -1, 0, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const ParsedCommand p = ParseCommand(c.line, kDevices);
    ASSERT_TRUE(p.error.empty()) << c.line << ": " << p.error;
    EXPECT_EQ(p.command.kind, c.kind) << c.line;
    EXPECT_EQ(p.command.device, c.device) << c.line;
    EXPECT_EQ(p.command.channel, c.channel) << c.line;
    EXPECT_EQ(p.command.mask, c.mask) << c.line;
    EXPECT_EQ(p.command.states, c.states) << c.line;
    EXPECT_EQ(p.command.ms, c.ms) << c.line;
    EXPECT_EQ(p.command.count, c.count) << c.line;
    EXPECT_EQ(p.command.period, c.period) << c.line;
  }
}

TEST(Command, BadLinesGiveAnErrorAndNoCommand) {
  const char* const lines[] = {
      "jump",             // unknown
      "Status",           // commands are lower case
      "status 3",         // device beyond the count
      "status -1",
      "status 0 1",       // too many arguments
      "input 0 16 1",     // channel beyond 15
      "input 0 1 2",      // state is 0 or 1
      "input 0 1",        // missing state
      "input x 1 1",
      "inputs 0 0x10000 0",
      "inputs 0 1 0x1FFFF",
      "outputs 0 1",
      "output 0 1 on",
      "pulse 0 1 0",      // a pulse lasts at least 1 ms
      "pulse 0 1 3600001",
      "pulse 0 1 50 10",  // COUNT needs PERIOD
      "pulse 0 1 50 10 50",  // PERIOD must exceed MS
      "pulse 0 1 50 0 100",  // at least one pulse
      "pulse 0 1 50 1000001 100",
      "disconnect",
      "wait",
      "wait 3600001",
      "wait 18446744073709551616",  // beyond 64 bits
      "wait 0x",
      "wait 1e3",
      "help me",
  };
  for (const char* line : lines) {
    const ParsedCommand p = ParseCommand(line, kDevices);
    EXPECT_FALSE(p.error.empty()) << line;
    EXPECT_EQ(p.command.kind, CommandKind::kNone) << line;
  }
}

TEST(Command, NoDevices) {
  // Device numbers are checked against the count, so no device number is valid with zero devices,
  // while the form without one still parses.
  EXPECT_FALSE(ParseCommand("status 0", 0).error.empty());
  EXPECT_TRUE(ParseCommand("status", 0).error.empty());
}

}  // namespace
}  // namespace dralosim
