/*
 * Drives the simulator from text: RunInput reads standard input in chunks and cuts it into lines,
 * RunScript does the same for a script text with file:line error prefixes, and both pass each line
 * to RunLine. RunLine parses the line and calls the simulator's global device functions. Every
 * wait goes through m_stop, whose SleepFor returns false once stop is raised. A false return from
 * RunLine ends reading, so quit, an interrupted wait or pulse, or a raised stop all end the run,
 * while parse errors are printed and skipped.
 */
#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DraloSimulator.h"
#include "command.h"
#include "output.h"

namespace dralosim {
namespace {

constexpr std::size_t kMaxLine = 4096;  // longer input lines are refused whole

// Calls value for channels 0 to channels - 1 and appends each result after a space.
std::string Values(const char* label, int channels, long long (*value)(int, int), int device) {
  std::string out = label;
  for (int ch = 0; ch < channels; ++ch) out += " " + std::to_string(value(device, ch));
  return out;
}

// Converting through unsigned prints the counter as a non-negative count instead of a negative
// number.
long long InputCounter(int device, int channel) { return static_cast<unsigned>(::GetInputCounter(device, channel)); }
long long InputUsage(int device, int channel) { return ::GetInputUsage(device, channel); }
long long OutputUsage(int device, int channel) { return ::GetOutputUsage(device, channel); }

}  // namespace

void CConsole::ShowStatus(int device) {
  const int inputs = ::GetInputs(device);
  const int connections = ::GetConnectionCount(device);
  // A negative result from either call means the device is gone, and nothing more is printed for
  // it.
  if (inputs < 0 || connections < 0) {
    PrintLine(stderr, "error: device " + std::to_string(device) + " is gone");
    return;
  }
  PrintLine(stdout, DeviceLine(device, m_basePort + device, connections, inputs, ::GetOutputs(device)) +
                        ", counts " + std::to_string(::GetInputCount(device)) + " in/" +
                        std::to_string(::GetOutputCount(device)) + " out");
  // Counters and usage meters exist for channels 0-7.
  PrintLine(stdout, Values("  input counters 0-7:", 8, InputCounter, device));
  PrintLine(stdout, Values("  input usage ms 0-7:", 8, InputUsage, device));
  PrintLine(stdout, Values("  output usage ms 0-7:", 8, OutputUsage, device));
}

bool CConsole::Pulse(int device, int channel, std::uint32_t ms, std::uint32_t count, std::uint32_t period) {
  for (std::uint32_t i = 0; i < count; ++i) {
    ::SetInput(device, channel, 1);
    const bool onTimeOver = m_stop.SleepFor(ms);
    ::SetInput(device, channel, 0);  // never leave the input on, also when stopping
    if (!onTimeOver) return false;
    // The gap is period - ms, so pulses start every period ms and none follows the last one: COUNT
    // 3, MS 200, PERIOD 1000 gives on 200, off 800, on 200, off 800, on 200. ParseCommand keeps
    // period above ms, so the subtraction does not wrap.
    if (i + 1 < count && !m_stop.SleepFor(period - ms)) return false;
  }
  return true;
}

bool CConsole::RunLine(std::string_view line, const std::string& where) {
  const ParsedCommand parsed = ParseCommand(line, m_deviceCount);
  if (!parsed.error.empty()) {
    PrintLine(stderr, "error: " + where + parsed.error);
    // A parse error still returns true, so reading goes on with the next line.
    return true;
  }
  const Command& c = parsed.command;
  switch (c.kind) {
    case CommandKind::kNone: break;
    case CommandKind::kStatus:
      if (c.device >= 0) {
        ShowStatus(c.device);
      } else {
        for (int d = 0; d < m_deviceCount; ++d) ShowStatus(d);
      }
      break;
    case CommandKind::kInput: ::SetInput(c.device, c.channel, c.states); break;
    case CommandKind::kInputs: ::SetInputs(c.device, c.mask, c.states); break;
    case CommandKind::kOutput: ::SetOutput(c.device, c.channel, c.states); break;
    case CommandKind::kOutputs: ::SetOutputs(c.device, c.mask, c.states); break;
    case CommandKind::kPulse:
      return Pulse(c.device, c.channel, c.ms, c.count, c.period);
    case CommandKind::kDisconnect: ::Disconnect(c.device); break;
    case CommandKind::kWait: return m_stop.SleepFor(c.ms);
    case CommandKind::kHelp: {
      std::string help = CommandHelp();
      help.pop_back();  // PrintLine ends the last line
      PrintLine(stdout, help);
      break;
    }
    case CommandKind::kQuit: return false;
  }
  // Commands that do not wait still report a stop raised while they ran.
  return !m_stop.Raised();
}

bool CConsole::RunScript(std::string_view text, const std::string& source) {
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!RunLine(line, source + ":" + std::to_string(lineNumber) + ": ")) return false;
  }
  return !m_stop.Raised();
}

void CConsole::RunInput(int fd) {
  std::string line;
  bool discarding = false;  // inside a line that grew past kMaxLine
  char chunk[1024];
  while (!m_stop.Raised()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
    // Waits with no timeout on both input and the stop descriptor; a signal interrupting poll just
    // retries.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An event on the stop descriptor ends reading at once, even with input pending.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) return;  // no standard input at all
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of input (or an input that cannot be read)
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        // An overlong line is not cut in two: its remaining characters are dropped up to the '\n',
        // and one message then refuses the whole line.
        if (line.size() < kMaxLine) {
          line += chunk[i];
        } else {
          discarding = true;
        }
        continue;
      }
      if (discarding) {
        PrintLine(stderr, "error: line longer than " + std::to_string(kMaxLine) + " characters ignored");
      } else if (!RunLine(line, "")) {
        return;
      }
      line.clear();
      discarding = false;
    }
  }
  // A last line without a line end still counts.
  if (!m_stop.Raised() && !discarding && !line.empty()) RunLine(line, "");
}

}  // namespace dralosim
