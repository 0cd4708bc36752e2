#include "log/log_writer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/mutex.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace dralo {

namespace {

constexpr int kOpenAttempts = 100;
constexpr int kOpenRetryMs = 10;

// Lock order: the log lock is the last lock of the library; the console lock comes after it and
// is never held while another is taken. Both live until ReleaseLogResources: a host that exits
// without stopping the library still has threads that log while the process ends.
CMutex* g_logMutex = new CMutex();
CMutex* g_consoleMutex = new CMutex();

CMutex& LogMutex() { return *g_logMutex; }
CMutex& ConsoleMutex() { return *g_consoleMutex; }

void EchoLines(const char* const* messages, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += messages[i];
    text += '\n';
  }
  MutexLock lock(&ConsoleMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::FILE* OpenForAppend(const char* path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) SleepMs(kOpenRetryMs);
    std::FILE* f = std::fopen(path, "ab");
    if (f != nullptr) return f;
  }
  return nullptr;
}

void FormatTimestamp(char* out, std::size_t size) {
  TimeOfDay lt = LocalTimeOfDay();
  std::snprintf(out, size, "%02d:%02d:%02d.%03d", lt.hour, lt.minute, lt.second, lt.millisecond);
}

}  // namespace

bool LogFolderExists() { return IsDirectory(kLogFolder); }

void ReleaseLogResources() {
  delete g_logMutex;
  g_logMutex = nullptr;
  delete g_consoleMutex;
  g_consoleMutex = nullptr;
}

void ConsoleWrite(const char* text) {
  MutexLock lock(&ConsoleMutex());
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void WriteLog(const char* fileName, const char* message) {
  WriteLogLines(fileName, &message, 1);
}

void WriteLogLines(const char* fileName, const char* const* messages, std::size_t count) {
  if (fileName == nullptr) {
    EchoLines(messages, count);
    return;
  }
  char fn[kLogPathSize];
  char newname[kLogPathSize];
  int n = std::snprintf(fn, sizeof fn, "%s%c%s", kLogFolder, kPathSeparator, fileName);
  // A name too long for its backup path is refused rather than shortened into another file.
  if (n < 0 || static_cast<std::size_t>(n) + 4 >= sizeof fn) return;
  std::memcpy(newname, fn, static_cast<std::size_t>(n));
  std::memcpy(newname + n, ".bak", 5);

  if (!LogFolderExists()) return;

  std::size_t written = 0;
  {
    MutexLock lock(&LogMutex());
    long long size = FileSize(fn);
    std::FILE* f = nullptr;
    for (; written < count; ++written) {
      const char* message = messages[written];
      std::size_t len = std::strlen(message);
      // Compared as unsigned 32-bit values: a line that would bring the file to 1 MiB or more
      // moves the file aside first.
      std::uint32_t projected = static_cast<std::uint32_t>(size) +
                                static_cast<std::uint32_t>(len) + kLogLineOverhead;
      if (projected > static_cast<std::uint32_t>(kLogSizeLimit)) {
        if (f != nullptr) {
          std::fclose(f);
          f = nullptr;
        }
        RemoveFile(newname);
        RenameFile(fn, newname);
        size = FileSize(fn);  // 0 unless the rename failed
      }
      char timestamp[32];
      FormatTimestamp(timestamp, sizeof timestamp);
      if (f == nullptr) {
        f = OpenForAppend(fn);
        if (f == nullptr) break;  // the line is lost, and so is its echo
      }
      std::fwrite(timestamp, 1, std::strlen(timestamp), f);
      std::fwrite("   ", 1, 3, f);
      std::fwrite(message, 1, len, f);
      std::fwrite("\r\n", 1, 2, f);
      size += static_cast<long long>(len) + kLogLineOverhead;
    }
    if (f != nullptr) std::fclose(f);
  }
  EchoLines(messages, written);
}

}  // namespace dralo
