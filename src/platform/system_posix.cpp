/*
 * Implements the clocks and file queries on POSIX: a monotonic and a wall clock from
 * clock_gettime, local time through localtime_r, and stat-based file checks.
 */
#include "platform/system.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>

namespace dralo {

const char kPathSeparator = '/';

std::int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 12, tv_nsec 345,678,901 gives 12,345 ms.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t WallClockMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TimeOfDay LocalTimeOfDay() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  // The milliseconds come from the same reading as the seconds, so the two always agree.
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t FileSize(const char* path) {
  struct stat st;
  // A failed stat and a non-positive size both fold into 0.
  if (stat(path, &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

bool RemoveFile(const char* path) { return std::remove(path) == 0; }
bool RenameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

}  // namespace dralo
