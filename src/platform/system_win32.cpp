/*
 * Implements the clocks and file queries on Win32. GetTickCount64 gives the monotonic clock,
 * _ftime64 the wall clock and GetLocalTime the local time of day, while the file checks read file
 * attributes. Sizes are assembled from their two 32-bit halves.
 */
#include "platform/system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sys/timeb.h>

#include <cstdio>

namespace dralo {

const char kPathSeparator = '\\';

// Milliseconds since boot; changing the system time does not move it.
std::int64_t MonotonicMs() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t WallClockMs() {
  __timeb64 now;
  _ftime64(&now);
  // Example: time 1, millitm 250 gives 1250 ms.
  return static_cast<std::int64_t>(now.time) * 1000 + now.millitm;
}

TimeOfDay LocalTimeOfDay() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return TimeOfDay{local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
}

bool IsDirectory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::int64_t FileSize(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return 0;
  // A directory reports 0, as a missing file does.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  // Example: high half 1 and low half 0 give 4,294,967,296 bytes.
  std::int64_t size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) |
                      static_cast<std::int64_t>(data.nFileSizeLow);
  return size > 0 ? size : 0;
}

bool RemoveFile(const char* path) { return std::remove(path) == 0; }
// Like the C runtime's rename on Windows, this fails when `to` exists; the log writer removes
// the old backup first.
bool RenameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

}  // namespace dralo
