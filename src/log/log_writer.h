// Internal to the library. Size-limited log files in the `logs` folder of the working directory,
// with one backup generation, and the echo of every logged line to standard output.
//
// File logging is switched on by the presence of the folder alone; the library never creates it.
// Without the folder nothing is written anywhere, not even to standard output.
#pragma once

#include <cstddef>

namespace dralo {

constexpr const char* kLogFolder = "logs";
constexpr long long kLogSizeLimit = 1048575;  // a file is rotated before a line would pass this
constexpr int kLogLineOverhead = 17;          // "hh:mm:ss.mmm" + 3 blanks + CR LF
constexpr std::size_t kLogPathSize = 64;      // "logs/" + name + ".bak" + NUL must fit

// Appends "hh:mm:ss.mmm   <message>\r\n" to logs/<fileName> and echoes the message and a line
// feed to standard output. A null fileName writes the echo only. `message` is written literally.
// Any thread; the size test, rotation and append of one call never interleave with another's.
void WriteLog(const char* fileName, const char* message);

// The same for several lines at once: the lines land together in the file and on the console,
// with one open and close of the file unless a rotation falls between them.
void WriteLogLines(const char* fileName, const char* const* messages, std::size_t count);

// A transient notice: the text as it stands on standard output only, flushed, whole.
void ConsoleWrite(const char* text);

// Whether `logs` exists and is a directory.
bool LogFolderExists();

// Frees the writer's locks when the library is unloaded; no thread may log afterwards.
void ReleaseLogResources();

}  // namespace dralo
