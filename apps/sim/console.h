// The console of dralo-sim: runs the commands of command.h against the devices through the
// library's exports, reading them from a script text or from a file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "stop_signal.h"

namespace dralosim {

class CConsole {
 public:
  // basePort and deviceCount describe the devices of the one StartServer call.
  CConsole(int basePort, int deviceCount, const CStopSignal& stop)
      : m_basePort(basePort), m_deviceCount(deviceCount), m_stop(stop) {}

  // Runs every line of a script; `source` names it in error lines. Returns false after quit
  // or when the stop is raised.
  bool RunScript(std::string_view text, const std::string& source);
  // Reads commands from fd until quit, the end of input, or the stop. Returns on all three.
  void RunInput(int fd);

 private:
  // Runs one line; errors go to standard error prefixed with `where`. False after quit.
  bool RunLine(std::string_view line, const std::string& where);
  void ShowStatus(int device);
  bool Pulse(int device, int channel, std::uint32_t ms, std::uint32_t count, std::uint32_t period);

  const int m_basePort;
  const int m_deviceCount;
  const CStopSignal& m_stop;
};

}  // namespace dralosim
