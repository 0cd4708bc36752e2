// Internal to the library. The traffic dump: 16 bytes a line, offset, hex and characters.
//
//   > 00000000 : 01000210617DFF                            ....a}.
//   ^ direction, 8-digit offset, bytes 1-8 at column 13, bytes 9-16 at column 30, text at 50.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dralo {

constexpr int kDumpLineLength = 66;  // every dump line, whatever the number of bytes in it
constexpr int kDumpBytesPerLine = 16;

// Formats one line of up to 16 bytes starting at data[0], whose offset from the buffer's start is
// `offset`. Bytes whose `masked` entry is non-zero show as "**" and '*'. `out` holds 67 chars.
void FormatDumpLine(char* out, char direction, std::uint32_t offset, const std::uint8_t* data,
                    int n, const std::uint8_t* masked);

// Dumps buffer[start, start + length) into the log file `fileName` (one log line per 16 bytes,
// then an empty line that closes the dump). `masked`, when given, runs parallel to `buffer`.
void HexDump(const char* fileName, const std::uint8_t* buffer, int start, std::uint32_t length,
             char direction, const std::uint8_t* masked = nullptr);

}  // namespace dralo
