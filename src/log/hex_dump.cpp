/*
 * Turns a byte range into fixed-width hex dump lines and writes them to a log file in one batch.
 * HexDump cuts the range into 16-byte pieces, formats each with FormatDumpLine into one shared
 * buffer, and hands all the line pointers plus a closing empty line to WriteLogLines, so the dump
 * lands together.
 */
#include "log/hex_dump.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "log/log_writer.h"

namespace dralo {

namespace {
constexpr int kHeaderWidth = 12;                 // "D OOOOOOOO :"
constexpr int kHexColumn = kHeaderWidth + 1;     // first hex digit
constexpr int kTextColumn = kHeaderWidth + 38;   // first character of the text part
constexpr char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

void FormatDumpLine(char* out, char direction, std::uint32_t offset, const std::uint8_t* data,
                    int n, const std::uint8_t* masked) {
  // The size limit of 13 writes the 12 header characters plus a NUL at out[12], which the memset
  // then overwrites with a blank.
  std::snprintf(out, kHeaderWidth + 1, "%c %08lX :", direction, static_cast<unsigned long>(offset));
  std::memset(out + kHeaderWidth, ' ', kDumpLineLength - kHeaderWidth);
  out[kDumpLineLength] = '\0';
  for (int k = 0; k < n && k < kDumpBytesPerLine; ++k) {
    // Bytes 9-16 get one extra blank: k=8 gives 13+16+1 = 30, the second hex group's column.
    int column = kHexColumn + 2 * k + (k >= 8 ? 1 : 0);
    std::uint8_t b = data[k];
    if (masked != nullptr && masked[k] != 0) {
      out[column] = '*';
      out[column + 1] = '*';
      out[kTextColumn + k] = '*';
      continue;
    }
    out[column] = kHexDigits[b >> 4];
    out[column + 1] = kHexDigits[b & 0x0F];
    out[kTextColumn + k] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
  }
}

void HexDump(const char* fileName, const std::uint8_t* buffer, int start, std::uint32_t length,
             char direction, const std::uint8_t* masked) {
  // Nothing is formatted for a dump that would land nowhere.
  if (fileName == nullptr || !LogFolderExists()) return;
  // Rounds up: a length of 20 gives (20+15)/16 = 2 lines, the second holding 4 bytes. A length of
  // 0 gives no lines, only the closing empty one.
  std::size_t lineCount = (length + kDumpBytesPerLine - 1) / kDumpBytesPerLine;
  std::vector<char> text((lineCount) * (kDumpLineLength + 1));
  std::vector<const char*> lines;
  lines.reserve(lineCount + 1);
  std::uint32_t offset = static_cast<std::uint32_t>(start);
  std::uint32_t remaining = length;
  for (std::size_t i = 0; i < lineCount; ++i) {
    int n = remaining < kDumpBytesPerLine ? static_cast<int>(remaining) : kDumpBytesPerLine;
    char* line = &text[i * (kDumpLineLength + 1)];
    // The offset starts at `start`, so both data and mask are indexed from the buffer's own start.
    FormatDumpLine(line, direction, offset, buffer + offset,  n,
                   masked != nullptr ? masked + offset : nullptr);
    lines.push_back(line);
    offset += static_cast<std::uint32_t>(n);
    remaining -= static_cast<std::uint32_t>(n);
  }
  lines.push_back("");  // closes the dump
  WriteLogLines(fileName, lines.data(), lines.size());
}

}  // namespace dralo
