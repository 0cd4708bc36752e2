// The log writer: the exact line in the file and on the console, rotation at 1 MiB with one
// backup generation, the `logs` folder as the only switch, and whole lines under concurrency.
#include "log/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "spine_util.h"

namespace spine_test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// This is 1 MiB minus one. A line that would bring the file to 1,048,576 bytes rotates first.
constexpr long long kLimit = 1048575;  // a file never grows past this

void WriteFile(const ScopedTempCwd& cwd, const std::string& relative, const std::string& data) {
  // Binary mode writes "\r\n" and the filler bytes as given, with no newline translation.
  std::ofstream out(cwd.Path() + "/" + relative, std::ios::binary | std::ios::trunc);
  out << data;
}

// Returns -1 when the file does not exist.
long long SizeOf(const ScopedTempCwd& cwd, const std::string& relative) {
  struct stat st;
  if (stat((cwd.Path() + "/" + relative).c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  // ls -A lists hidden entries too, except . and .., so any file the writer created shows up.
  std::string cmd = "ls -A '" + dir + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  pclose(p);
  return names;
}

// Each line is the message plus 17 bytes: the message starts at byte 15 and the line ends in
// "\r\n".
TEST(LogWriter, WritesOneTimeStampedLineAndEchoesTheMessage) {
  ScopedTempCwd cwd(true);
  CaptureStdout();
  dralo::WriteLog("a.log", "hello world");
  dralo::WriteLog("a.log", "second");
  EXPECT_EQ(GetCapturedStdout(), "hello world\nsecond\n");
  std::string text = cwd.ReadFile("logs/a.log");
  // "hello world" is 11 bytes and "second" is 6; each gets its own 17 bytes of framing.
  ASSERT_EQ(text.size(), 11u + 17 + 6 + 17);
  // The first line is 11 + 17 = 28 bytes long.
  EXPECT_TRUE(IsLogLine(text.substr(0, 28), "hello world")) << text;
  EXPECT_TRUE(IsLogLine(text.substr(28), "second")) << text;
}

TEST(LogWriter, TimeStampIsTheLocalTimeOfDay) {
  // A zone half an hour off the hour, so a time stamp in UTC or without minutes' offset shows.
  ScopedTempCwd cwd(true);
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz != nullptr ? oldTz : "";
  // The zone is set before the write and read back through localtime_r, so the writer must use the
  // local zone.
  setenv("TZ", "XST-05:30", 1);
  // tzset makes the C library take up the new TZ value.
  tzset();

  // Milliseconds since local midnight, read from the same real-time clock, in the form the stamp
  // is converted to below.
  auto msOfDay = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t sec = ts.tv_sec;
    tm local;
    localtime_r(&sec, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL +
           ts.tv_nsec / 1000000;
  };
  long long before = msOfDay();
  CaptureStdout();
  dralo::WriteLog("t.log", "tick");
  GetCapturedStdout();
  long long after = msOfDay();

  // TZ is restored before any ASSERT can return early, so later tests never run in the odd zone.
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::string line = cwd.ReadFile("logs/t.log");
  ASSERT_TRUE(IsLogLine(line, "tick")) << line;
  // The stamp is HH:MM:SS.mmm, with its fields at offsets 0, 3, 6 and 9.
  int h = std::stoi(line.substr(0, 2)), m = std::stoi(line.substr(3, 2)),
      s = std::stoi(line.substr(6, 2)), ms = std::stoi(line.substr(9, 3));
  long long stamp = ((h * 60LL + m) * 60 + s) * 1000 + ms;
  // Milliseconds of the day wrap at midnight, which makes after smaller than before and the bounds
  // meaningless.
  if (after < before) GTEST_SKIP() << "the call spanned midnight";
  EXPECT_GE(stamp, before) << line;
  EXPECT_LE(stamp, after) << line;
}

TEST(LogWriter, EmptyMessageWritesSeventeenBytesAndAnEmptyEchoLine) {
  ScopedTempCwd cwd(true);
  CaptureStdout();
  dralo::WriteLog("e.log", "");
  EXPECT_EQ(GetCapturedStdout(), "\n");
  std::string text = cwd.ReadFile("logs/e.log");
  // An empty message leaves only the 17 bytes of framing.
  EXPECT_EQ(text.size(), 17u);
  EXPECT_TRUE(IsLogLine(text, "")) << text;
}

TEST(LogWriter, PercentSignsAreWrittenLiterally) {
  ScopedTempCwd cwd(true);
  // The message holds printf directives and a trailing %; the echo and the file must both repeat
  // it byte for byte.
  const std::string message = "100% done %s %d %n %% %";
  CaptureStdout();
  dralo::WriteLog("p.log", message.c_str());
  EXPECT_EQ(GetCapturedStdout(), message + "\n");
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/p.log"), message));
}

// One rotation case: the size of the file before the call and the length of the message.
struct Rotation {
  const char* name;
  long long initialSize;  // -1: no file yet
  std::size_t messageLength;
  bool rotates;
};

void PrintTo(const Rotation& row, std::ostream* os) { *os << row.name; }

class LogRotation : public testing::TestWithParam<Rotation> {};

TEST_P(LogRotation, HappensExactlyWhenTheLineWouldReachOneMebibyte) {
  const Rotation& row = GetParam();
  ScopedTempCwd cwd(true);
  // An existing backup tells "replaced by the old file" apart from "left alone".
  WriteFile(cwd, "logs/r.log.bak", "an earlier backup");
  if (row.initialSize >= 0) {
    WriteFile(cwd, "logs/r.log", std::string(static_cast<std::size_t>(row.initialSize), 'A'));
  }
  const std::string message(row.messageLength, 'm');
  CaptureStdout();
  dralo::WriteLog("r.log", message.c_str());
  GetCapturedStdout();

  // The full length of the new line, message plus framing.
  const long long line = static_cast<long long>(row.messageLength) + 17;
  if (row.rotates) {
    // The old file became the backup, replacing the earlier one; the line starts a new file.
    EXPECT_EQ(SizeOf(cwd, "logs/r.log.bak"), row.initialSize < 0 ? 17 : row.initialSize);
    if (row.initialSize >= 0) {
      EXPECT_EQ(cwd.ReadFile("logs/r.log.bak"),
                std::string(static_cast<std::size_t>(row.initialSize), 'A'));
    }
    EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/r.log"), message));
  } else {
    EXPECT_EQ(cwd.ReadFile("logs/r.log.bak"), "an earlier backup");
    // A missing file counts as size 0.
    const long long before = row.initialSize < 0 ? 0 : row.initialSize;
    ASSERT_EQ(SizeOf(cwd, "logs/r.log"), before + line);
    std::string text = cwd.ReadFile("logs/r.log");
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(before)),
              std::string(static_cast<std::size_t>(before), 'A'));
    EXPECT_TRUE(IsLogLine(text.substr(static_cast<std::size_t>(before)), message));
  }
  // The file never ends past the limit, unless the single line it holds is itself longer.
  EXPECT_LE(SizeOf(cwd, "logs/r.log"), std::max(kLimit, line));
}

INSTANTIATE_TEST_SUITE_P(
    LogWriter, LogRotation,
    testing::Values(
        // 1,048,558 + 1 + 17 = 1,048,576: rotate first.
        Rotation{"ReachesTheLimitByOneByte", 1048558, 1, true},
        // 1,048,557 + 1 + 17 = 1,048,575: appended, the file ends at exactly the limit.
        Rotation{"EndsExactlyAtTheLimit", 1048557, 1, false},
        Rotation{"LongerMessageReachesTheLimit", 1048549, 10, true},
        Rotation{"LongerMessageEndsAtTheLimit", 1048548, 10, false},
        Rotation{"FileAlreadyPastTheLimit", 2000000, 1, true},
        Rotation{"NoFileYet", -1, 0, false}),
    [](const testing::TestParamInfo<Rotation>& info) { return info.param.name; });

// Each line is n + 17 bytes, above the limit. Every call after the first finds a non-empty file
// that the line would push past the limit, so it rotates. The backup holds only the previous line,
// and a is gone after the third call.
TEST(LogWriter, AMessageLongerThanTheLimitRotatesOnEveryCall) {
  ScopedTempCwd cwd(true);
  const std::size_t n = 1048600;
  const std::string a(n, 'a'), b(n, 'b'), c(n, 'c');
  CaptureStdout();
  dralo::WriteLog("big.log", a.c_str());
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/big.log"), a));
  dralo::WriteLog("big.log", b.c_str());
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/big.log"), b));
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/big.log.bak"), a));
  dralo::WriteLog("big.log", c.c_str());
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/big.log"), c));
  EXPECT_TRUE(IsLogLine(cwd.ReadFile("logs/big.log.bak"), b));
  std::string echo = GetCapturedStdout();
  // Every call echoes its message and a newline, rotation or not.
  EXPECT_EQ(echo.size(), 3 * (n + 1));
}

TEST(LogWriter, NoFolderMeansNoFileAndNoEcho) {
  ScopedTempCwd cwd(false);
  CaptureStdout();
  dralo::WriteLog("x.log", "hello");
  dralo::WriteLog("Simulator.log", "Starting DRALO Simulator Server!");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(cwd.Exists("logs"));
  // Nothing at all is created in the working directory.
  EXPECT_TRUE(EntriesOf(cwd.Path()).empty());
}

TEST(LogWriter, APlainFileNamedLogsIsNoFolder) {
  ScopedTempCwd cwd(false);
  WriteFile(cwd, "logs", "not a folder");
  CaptureStdout();
  dralo::WriteLog("x.log", "hello");
  EXPECT_EQ(GetCapturedStdout(), "");
  // The plain file is neither replaced nor written to, and nothing is created next to it.
  EXPECT_EQ(cwd.ReadFile("logs"), "not a folder");
  EXPECT_EQ(EntriesOf(cwd.Path()), std::vector<std::string>{"logs"});
}

class NullFileName : public testing::TestWithParam<bool> {};

TEST_P(NullFileName, EchoesOnlyWithOrWithoutTheFolder) {
  const bool withLogs = GetParam();
  ScopedTempCwd cwd(withLogs);
  CaptureStdout();
  // A null file name only echoes, even when the folder exists.
  dralo::WriteLog(nullptr, "console only 100%");
  EXPECT_EQ(GetCapturedStdout(), "console only 100%\n");
  EXPECT_EQ(cwd.Exists("logs"), withLogs);
  if (withLogs) {
    // The folder exists but stays empty.
    EXPECT_TRUE(EntriesOf(cwd.Path() + "/logs").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(LogWriter, NullFileName, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithFolder" : "WithoutFolder";
                         });

TEST(LogWriter, TheFolderIsLookedUpOnEveryCall) {
  ScopedTempCwd cwd(false);
  CaptureStdout();
  dralo::WriteLog("s.log", "before");
  ASSERT_EQ(mkdir((cwd.Path() + "/logs").c_str(), 0755), 0);
  dralo::WriteLog("s.log", "during");
  ASSERT_EQ(std::system(("rm -rf '" + cwd.Path() + "/logs'").c_str()), 0);
  dralo::WriteLog("s.log", "after");
  // Only the call made while the folder existed echoed and wrote, which shows the lookup is not
  // cached.
  EXPECT_EQ(GetCapturedStdout(), "during\n");
  EXPECT_FALSE(cwd.Exists("logs"));
}

TEST(LogWriter, ConcurrentWritersNeverTearLinesOrLoseThemInARotation) {
  ScopedTempCwd cwd(true);
  // Start close enough to the limit that the writers cause exactly one rotation.
  std::string filler;
  const std::string fillerLine = std::string(98, 'F') + "\r\n";
  while (filler.size() + fillerLine.size() <= 1000000) filler += fillerLine;
  WriteFile(cwd, "logs/c.log", filler);

  constexpr int kThreads = 4, kLines = 200;
  CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string message = "writer " + std::to_string(t) + " line " + std::to_string(i) + " ";
        // Padding makes every message exactly 1000 bytes, filled with a letter per thread.
        message.append(1000 - message.size(), static_cast<char>('a' + t));
        dralo::WriteLog("c.log", message.c_str());
      }
    });
  }
  for (auto& w : writers) w.join();
  std::string echo = GetCapturedStdout();
  // 800 echoes of 1000 bytes plus a newline each.
  EXPECT_EQ(echo.size(), static_cast<std::size_t>(kThreads * kLines * 1001));

  int messages = 0;
  for (const char* name : {"logs/c.log", "logs/c.log.bak"}) {
    std::string text = cwd.ReadFile(name);
    EXPECT_LE(static_cast<long long>(text.size()), kLimit) << name;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Each line ends in "\r\n"; a missing terminator means a line was cut.
      std::size_t end = text.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << name << ": torn line at " << pos;
      std::string line = text.substr(pos, end + 2 - pos);
      if (line != fillerLine) {
        ASSERT_EQ(line.size(), 1017u) << name << ": torn line at " << pos;
        // The 1000-byte message starts at byte 15 of the line; a mix of two writers fails the line
        // format.
        ASSERT_TRUE(IsLogLine(line, line.substr(15, 1000))) << name << " at " << pos;
        ++messages;
      }
      pos = end + 2;
    }
  }
  // All 800 lines are found across the file and its backup, so none was lost in the rotation.
  EXPECT_EQ(messages, kThreads * kLines);
}

TEST(LogWriter, ConcurrentWritersRotateExactlyAsOneWriterWould) {
  // Lines of 100,000 bytes: ten fit a file (1,000,170 bytes), the eleventh rotates. Serialised
  // calls therefore leave exactly ten lines in the backup and ((n - 1) mod 10) + 1 lines in the
  // file, in whatever order the threads came; a size test or rotation that interleaves with
  // another call's append breaks the count, and a line written in pieces breaks the line.
  ScopedTempCwd cwd(true);
  // The message length makes each line exactly 100,000 bytes.
  constexpr int kThreads = 4, kLines = 25, kLength = 100000 - 17;
  CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string message(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) dralo::WriteLog("big.log", message.c_str());
    });
  }
  for (auto& w : writers) w.join();
  GetCapturedStdout();

  // Splits the file into 100,000-byte chunks. Each chunk must be one log line whose message is
  // made of its byte-15 letter only, so a line mixing threads fails.
  auto wholeLines = [&](const char* name) {
    std::string text = cwd.ReadFile(name);
    int lines = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += kLength + 17, ++lines) {
      std::string line = text.substr(pos, kLength + 17);
      // '?' stands in when a short trailing chunk has no byte 15, so that chunk fails as torn.
      if (!IsLogLine(line, std::string(kLength, line.size() > 15 ? line[15] : '?'))) {
        ADD_FAILURE() << name << ": line " << lines << " is torn";
        return -1;
      }
    }
    return lines;
  };
  EXPECT_EQ(wholeLines("logs/big.log.bak"), 10);
  EXPECT_EQ(wholeLines("logs/big.log"), (kThreads * kLines - 1) % 10 + 1);
}

}  // namespace
}  // namespace spine_test
