/*
 * Formats the device report lines and writes lines through PrintLine, whose single mutex keeps
 * lines from different threads whole; DeviceLine combines Hex16 and ChannelList for the inputs and
 * outputs words.
 */
#include "output.h"

#include <mutex>

namespace dralosim {
namespace {

std::mutex g_outputLock;

std::string Hex16(int word) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(word) & 0xFFFFu);
  return buf;
}

}  // namespace

void PrintLine(std::FILE* out, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outputLock);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string ChannelList(int word) {
  std::string out = "[";
  // Bit ch names channel ch, so 0x0205 gives [0 2 9]; bits above 15 are ignored.
  for (int ch = 0; ch < 16; ++ch) {
    if ((word >> ch & 1) == 0) continue;
    if (out.size() > 1) out += ' ';
    out += std::to_string(ch);
  }
  return out + "]";
}

std::string DeviceLine(int device, int port, int connections, int inputs, int outputs) {
  return "dev " + std::to_string(device) + " port " + std::to_string(port) + ": " + std::to_string(connections) +
         (connections == 1 ? " connection" : " connections") + ", inputs " + Hex16(inputs) + " " +
         ChannelList(inputs) + ", outputs " + Hex16(outputs) + " " + ChannelList(outputs);
}

}  // namespace dralosim
