/*
 * Parses one console line: Words splits it on blanks, tabs and carriage returns, and the first
 * word is looked up in kSyntax for the kind and the allowed argument count. Each argument is then
 * read through Arg, which adds a lower bound to ParseUnsigned and names the argument in its
 * message. The result holds either a filled Command or an error text; a blank or '#' line gives
 * kind kNone with no error. DEV is bounded by the count the caller passes, so the same line can be
 * valid with three devices and refused with one.
 */
#include "command.h"

#include <vector>

#include "numbers.h"

namespace dralosim {
namespace {

// minArgs and maxArgs bound the words after the command; usage is printed when the count is
// outside them.
struct Syntax {
  const char* name;
  CommandKind kind;
  std::size_t minArgs, maxArgs;
  const char* usage;
};

// "quit" and "exit" map to one kind; lookup compares whole words, so "stat" is unknown.
constexpr Syntax kSyntax[] = {
    {"status", CommandKind::kStatus, 0, 1, "status [DEV]"},
    {"input", CommandKind::kInput, 3, 3, "input DEV CH 0|1"},
    {"inputs", CommandKind::kInputs, 3, 3, "inputs DEV MASK STATES"},
    {"output", CommandKind::kOutput, 3, 3, "output DEV CH 0|1"},
    {"outputs", CommandKind::kOutputs, 3, 3, "outputs DEV MASK STATES"},
    {"pulse", CommandKind::kPulse, 3, 5, "pulse DEV CH MS [COUNT PERIOD]"},
    {"disconnect", CommandKind::kDisconnect, 1, 1, "disconnect DEV"},
    {"wait", CommandKind::kWait, 1, 1, "wait MS"},
    {"help", CommandKind::kHelp, 0, 0, "help"},
    {"quit", CommandKind::kQuit, 0, 0, "quit"},
    {"exit", CommandKind::kQuit, 0, 0, "exit"},
};

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Blanks at the end leave start == i, so no empty word is ever produced.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Parses one argument; on failure fills *error with what was expected.
bool Arg(std::string_view word, const char* what, std::uint64_t min, std::uint64_t max, std::string* error,
         std::uint64_t* value) {
  // The minimum is tested after parsing, and the message is the same whether the value is too
  // small or too large: "MS must be 1..3600000, not '0'".
  if (!dralo_apps::ParseUnsigned(word, max, value) || *value < min) {
    *error = std::string(what) + " must be " + std::to_string(min) + ".." + std::to_string(max) + ", not '" +
             std::string(word) + "'";
    return false;
  }
  return true;
}

}  // namespace

ParsedCommand ParseCommand(std::string_view line, int deviceCount) {
  ParsedCommand parsed;
  const std::vector<std::string_view> words = Words(line);
  // Words never yields an empty word, so words[0][0] exists; "#foo" and "# foo" are both comments.
  if (words.empty() || words[0][0] == '#') return parsed;

  const Syntax* syntax = nullptr;
  for (const Syntax& s : kSyntax)
    if (words[0] == s.name) syntax = &s;
  if (syntax == nullptr) {
    parsed.error = "unknown command '" + std::string(words[0]) + "' (try help)";
    return parsed;
  }
  const std::size_t args = words.size() - 1;
  // pulse takes three arguments or all five; four would give COUNT without PERIOD.
  if (args < syntax->minArgs || args > syntax->maxArgs || (syntax->kind == CommandKind::kPulse && args == 4)) {
    parsed.error = std::string("usage: ") + syntax->usage;
    return parsed;
  }

  Command& c = parsed.command;
  std::string& error = parsed.error;
  std::uint64_t v = 0;
  // Every arg call stores its result in the shared v, so each case copies v out before the next
  // call overwrites it.
  auto arg = [&](std::size_t i, const char* what, std::uint64_t min, std::uint64_t max) {
    return Arg(words[i], what, min, max, &error, &v);
  };
  // Without this check, deviceCount - 1 would wrap to a huge unsigned bound when there are no
  // devices.
  auto device = [&](std::size_t i) {
    if (deviceCount <= 0) {
      error = "there are no devices";
      return false;
    }
    if (!arg(i, "DEV", 0, static_cast<std::uint64_t>(deviceCount) - 1)) return false;
    c.device = static_cast<int>(v);
    return true;
  };
  switch (syntax->kind) {
    case CommandKind::kStatus:
      // A bare "status" leaves device at -1, the every-device marker.
      if (args == 1 && !device(1)) return parsed;
      break;
    case CommandKind::kInput:
    case CommandKind::kOutput:
      if (!device(1) || !arg(2, "CH", 0, kChannels - 1)) return parsed;
      c.channel = static_cast<int>(v);
      if (!arg(3, "the state", 0, 1)) return parsed;
      c.states = static_cast<int>(v);
      break;
    case CommandKind::kInputs:
    case CommandKind::kOutputs:
      if (!device(1) || !arg(2, "MASK", 0, 0xFFFF)) return parsed;
      c.mask = static_cast<int>(v);
      if (!arg(3, "STATES", 0, 0xFFFF)) return parsed;
      c.states = static_cast<int>(v);
      break;
    case CommandKind::kPulse:
      if (!device(1) || !arg(2, "CH", 0, kChannels - 1)) return parsed;
      c.channel = static_cast<int>(v);
      if (!arg(3, "MS", 1, kMaxMs)) return parsed;
      c.ms = static_cast<std::uint32_t>(v);
      if (args == 5) {
        if (!arg(4, "COUNT", 1, kMaxPulses)) return parsed;
        c.count = static_cast<std::uint32_t>(v);
        // PERIOD starts one above MS: with MS 500 the least PERIOD is 501, so the console's period
        // - ms gap is at least 1 ms.
        if (!arg(5, "PERIOD", c.ms + 1, kMaxMs)) return parsed;
        c.period = static_cast<std::uint32_t>(v);
      }
      break;
    case CommandKind::kDisconnect:
      if (!device(1)) return parsed;
      break;
    case CommandKind::kWait:
      if (!arg(1, "MS", 0, kMaxMs)) return parsed;
      c.ms = static_cast<std::uint32_t>(v);
      break;
    case CommandKind::kHelp:
    case CommandKind::kQuit:
    case CommandKind::kNone:
      break;
  }
  // kind is set only once every argument has passed, so a result with an error keeps kind kNone.
  c.kind = syntax->kind;
  return parsed;
}

// The text ends in '\n', which RunLine drops because PrintLine ends the last line itself.
const char* CommandHelp() {
  return "Console commands (one a line; DEV = device index from 0, CH = channel 0-15,\n"
         "numbers decimal or 0x hex, MS = milliseconds):\n"
         "  status [DEV]                     show one device or all\n"
         "  input DEV CH 0|1                 switch one input off/on\n"
         "  inputs DEV MASK STATES           set the inputs in MASK to STATES\n"
         "  output DEV CH 0|1                switch one output off/on\n"
         "  outputs DEV MASK STATES          set the outputs in MASK to STATES\n"
         "  pulse DEV CH MS [COUNT PERIOD]   input CH on for MS, then off; COUNT pulses,\n"
         "                                   one every PERIOD ms (PERIOD > MS)\n"
         "  disconnect DEV                   close every client of the device\n"
         "  wait MS                          pause, up to 3600000\n"
         "  help                             this text\n"
         "  quit                             stop the devices and exit\n"
         "Blank lines and lines starting with # are skipped.\n";
}

}  // namespace dralosim
