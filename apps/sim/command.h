// The console language of dralo-sim: one command a line. Pure: ParseCommand only reads text.
//
//   status [DEV]                 state of one device, or of all
//   input DEV CH 0|1             switch one input
//   inputs DEV MASK STATES       set the inputs in MASK to STATES
//   output DEV CH 0|1            switch one output
//   outputs DEV MASK STATES      set the outputs in MASK to STATES
//   pulse DEV CH MS [COUNT PERIOD]
//                                input CH on for MS ms, then off; COUNT times, one pulse
//                                starting every PERIOD ms (PERIOD > MS)
//   disconnect DEV               close every client of the device
//   wait MS                      pause (for scripts)
//   help | quit (or exit)
//
// DEV is a device index (0 = base port), CH a channel 0-15 (bit CH of a mask), numbers are
// decimal or 0x hex. Blank lines and lines starting with '#' are no commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dralosim {

constexpr int kChannels = 16;               // the I/O words hold 16 channels
constexpr std::uint32_t kMaxMs = 3600000;   // longest pulse, period or wait: one hour
constexpr std::uint32_t kMaxPulses = 1000000;

enum class CommandKind {
  kNone,  // a blank line or a comment
  kStatus,
  kInput,
  kInputs,
  kOutput,
  kOutputs,
  kPulse,
  kDisconnect,
  kWait,
  kHelp,
  kQuit,
};

struct Command {
  CommandKind kind = CommandKind::kNone;
  int device = -1;  // -1: every device (status only)
  int channel = 0;
  int mask = 0;
  int states = 0;   // for input/output: 0 or 1
  std::uint32_t ms = 0;
  std::uint32_t count = 1;
  std::uint32_t period = 0;
};

struct ParsedCommand {
  Command command;
  std::string error;  // empty when the line is good
};

// deviceCount bounds DEV: 0 <= DEV < deviceCount.
ParsedCommand ParseCommand(std::string_view line, int deviceCount);

// The help text, one command a line.
const char* CommandHelp();

}  // namespace dralosim
