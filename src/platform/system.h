// Internal to the library. Clocks and the few file-system calls the log writer needs.
#pragma once

#include <cstdint>

namespace dralo {

// Milliseconds since the process started, from a monotonic clock, as a signed 32-bit value
// (it wraps after about 24.8 days, as a 32-bit millisecond clock does).
std::int32_t ProcessClockMs();

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t WallClockMs();

struct TimeOfDay {
  int hour, minute, second, millisecond;
};
TimeOfDay LocalTimeOfDay();

// The platform's own path separator ('\\' on Windows, '/' elsewhere).
extern const char kPathSeparator;

bool IsDirectory(const char* path);
// Size of a file in bytes; 0 when it is missing, empty or cannot be read.
std::int64_t FileSize(const char* path);
bool RemoveFile(const char* path);
bool RenameFile(const char* from, const char* to);

}  // namespace dralo

namespace dralo {
// Milliseconds from an arbitrary start, never going backwards; for deadlines.
std::int64_t MonotonicMs();
}  // namespace dralo
