// The traffic dump: 66-character lines of offset, hex and characters, written by hand here.
#include "log/hex_dump.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::LogMessages;
using dralo_test::Bytes;
using dralo_test::FromHex;
using dralo_test::ScopedTempCwd;

constexpr const char* kFile = "dump.log";

// Padding runs for spelling out the expected 66-character lines, so each blank count can be
// checked against the column layout.
std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Dumps into logs/dump.log of a fresh folder and returns the file's messages.
std::vector<std::string> DumpOf(const Bytes& buffer, int start, std::uint32_t length, char dir,
                                const std::uint8_t* masked = nullptr) {
  ScopedTempCwd cwd(/*withLogs=*/true);
  dralo::HexDump(kFile, buffer.data(), start, length, dir, masked);
  // LogMessages drops each line's time stamp, leaving the bare dump lines and the closing empty
  // message.
  return LogMessages(cwd.ReadFile(std::string("logs/") + kFile));
}

TEST(HexDump, RefusedLoginFrameIsOneLineAndAClosingEmptyLine) {
  const std::vector<std::string> lines = DumpOf(FromHex("01 00 02 10 61 7D FF"), 0, 7, '<');
  ASSERT_EQ(lines.size(), 2u);
  // Seven bytes fill hex columns 13-26, so the 23 blanks are columns 27-28, the middle blank at
  // 29, the empty second half and the four-blank gap; seven characters and nine blanks then fill
  // the text column.
  EXPECT_EQ(lines[0], "< 00000000 : 01000210617DFF" + Blanks(23) + "....a}." + Blanks(9));
  EXPECT_EQ(lines[1], "");
}

TEST(HexDump, FileLinesCarryTheTimeStampAndThreeBlanks) {
  ScopedTempCwd cwd(/*withLogs=*/true);
  const Bytes b = FromHex("01 00 02 10 61 7D FF");
  dralo::HexDump(kFile, b.data(), 0, 7, '>');
  const std::string text = cwd.ReadFile(std::string("logs/") + kFile);
  // A file line is a time stamp, three blanks and either a 66-character dump line (13 fixed
  // characters plus 53) or nothing, which is the closing empty line.
  const std::regex lineFormat(R"(\d\d:\d\d:\d\d\.\d\d\d   (> 00000000 : .{53})?)");
  std::size_t start = 0;
  int lines = 0;
  // Reads the raw text rather than LogMessages so that the CR LF ending of each line is checked as
  // well.
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, lineFormat)) << "[" << line << "]";
    start = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}

TEST(HexDump, SixteenEightAndSeventeenBytes) {
  const Bytes digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8',
                        '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G'};
  std::vector<std::string> full = DumpOf(digits, 0, 16, '>');
  ASSERT_EQ(full.size(), 2u);
  // Sixteen bytes leave only the middle blank and the four-blank gap between hex and text.
  EXPECT_EQ(full[0], "> 00000000 : 3031323334353637 3839414243444546    0123456789ABCDEF");

  std::vector<std::string> half = DumpOf(digits, 0, 8, '>');
  ASSERT_EQ(half.size(), 2u);
  // The 21 blanks are the middle blank, the empty second half and the gap.
  EXPECT_EQ(half[0], "> 00000000 : 3031323334353637" + Blanks(21) + "01234567" + Blanks(8));

  std::vector<std::string> two = DumpOf(digits, 0, 17, '<');
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], "< 00000000 : 3031323334353637 3839414243444546    0123456789ABCDEF");
  // The seventeenth byte opens a line at offset 0x10; its 35 blanks are the rest of the first
  // half, the middle blank, the second half and the gap.
  EXPECT_EQ(two[1], "< 00000010 : 47" + Blanks(35) + "G" + Blanks(15));
  EXPECT_EQ(two[2], "");
  for (const auto& l : {full[0], half[0], two[0], two[1]}) EXPECT_EQ(l.size(), 66u);
}

TEST(HexDump, StatusFrameOf106BytesIsSevenLines) {
  Bytes frame(106);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  std::vector<std::string> lines = DumpOf(frame, 0, 106, '<');
  // Six full lines hold 96 bytes, a seventh holds the last ten, and the closing empty message
  // makes eight.
  ASSERT_EQ(lines.size(), 8u);
  const char* offsets[] = {"00000000", "00000010", "00000020", "00000030",
                           "00000040", "00000050", "00000060"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)].size(), 66u);
    EXPECT_EQ(lines[static_cast<std::size_t>(i)].substr(0, 13),
              std::string("< ") + offsets[i] + " : ");
  }
  // The last line holds bytes 0x60-0x69: ten bytes, two of them after the middle blank.
  EXPECT_EQ(lines[6], "< 00000060 : 6061626364656667 6869" + Blanks(16) + "`abcdefghi" + Blanks(6));
  EXPECT_EQ(lines[7], "");
}

TEST(HexDump, PrintableIsBlankToTildeOnly) {
  const Bytes b = {0x20, 0x7F, 0xFF, 0x00, 0x7E, 0x1F, 0x80, 0x41};
  std::vector<std::string> lines = DumpOf(b, 0, 8, '>');
  ASSERT_EQ(lines.size(), 2u);
  // Only 0x20 to 0x7E print as themselves; 0x7F, 0xFF, 0x00, 0x1F and 0x80 become dots.
  EXPECT_EQ(lines[0], "> 00000000 : 207FFF007E1F8041" + Blanks(21) + " ...~..A" + Blanks(8));
}

TEST(HexDump, StartOffsetIsCountedFromTheBuffer) {
  Bytes b(40);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  // The offset column shows 0x20, the start index in the buffer, not a count from the first dumped
  // byte.
  std::vector<std::string> lines = DumpOf(b, 32, 8, '>');
  ASSERT_EQ(lines.size(), 2u);
  // Bytes 32-39 of the buffer: 'g' to 'n'.
  EXPECT_EQ(lines[0], "> 00000020 : 6768696A6B6C6D6E" + Blanks(21) + "ghijklmn" + Blanks(8));
}

TEST(HexDump, ZeroLengthWritesOnlyTheClosingLine) {
  const Bytes b = {0x01};
  // A zero length still writes the closing empty line.
  std::vector<std::string> lines = DumpOf(b, 0, 0, '>');
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "");
}

TEST(HexDump, NothingWithoutTheLogsFolder) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  const Bytes b = FromHex("01 00 02 10 61 7D FF");
  dralo::HexDump(kFile, b.data(), 0, 7, '<');
  // Without the folder the dump must create neither it nor the file.
  EXPECT_FALSE(cwd.Exists("logs"));
  EXPECT_FALSE(cwd.Exists(std::string("logs/") + kFile));
}

TEST(HexDump, MaskedBytesShowAsStarsInBothColumns) {
  const Bytes b = {'u', 's', 'e', 'r', 'p', 'w', 'd', '!', 0x10};
  const std::uint8_t masked[9] = {0, 0, 0, 0, 1, 1, 1, 0, 1};
  std::vector<std::string> lines = DumpOf(b, 0, 9, '>', masked);
  ASSERT_EQ(lines.size(), 2u);
  // Masking wins over the dot, so the unprintable 0x10 shows as '*' too; the ninth byte opens the
  // second half, leaving 14 hex blanks plus the four-blank gap.
  EXPECT_EQ(lines[0], "> 00000000 : 75736572******21 **" + Blanks(18) + "user***!*" + Blanks(7));
}

TEST(HexDump, FormatDumpLineAlwaysFillsSixtySixColumns) {
  Bytes b(16, 0xAB);
  for (int n = 0; n <= 16; ++n) {
    char out[dralo::kDumpLineLength + 1];
    // 0xFFFFFFF0 checks that all eight offset digits print in upper case, and n starts at 0 so an
    // empty line is formatted too; out keeps one extra place for the terminator.
    dralo::FormatDumpLine(out, '>', 0xFFFFFFF0u, b.data(), n, nullptr);
    std::string line(out);
    ASSERT_EQ(line.size(), 66u) << n;
    EXPECT_EQ(line.substr(0, 13), "> FFFFFFF0 : ");
    dralo_proto_test::DumpLine parsed;
    // ParseDumpLine checks the columns apart from the formatter, and every 0xAB byte must print as
    // a dot.
    ASSERT_TRUE(dralo_proto_test::ParseDumpLine(line, &parsed)) << line;
    EXPECT_EQ(parsed.hex.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(parsed.text, std::string(static_cast<std::size_t>(n), '.'));
  }
}

}  // namespace
