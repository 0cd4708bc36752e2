// The receive state machine, driven without a socket: bytes go in as reads, and the outcome is
// read from the connection's log ("Message Type=..." for every message handed over), its sent
// frames and its parser positions. In the manner of a log reader's tests, each case frames
// messages, breaks exactly one thing and checks one outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::ConnectionRig;
using dralo_proto_test::Dumps;
using dralo_proto_test::Login;
using dralo_test::Bytes;
using dralo_test::FromHex;
using dralo_test::ToHex;

const Bytes kUsageRequest = FromHex("01 00 03 C0 91 05 00 02");  // type 5, code 2

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A type-99 message of `length` payload bytes; the handler skips its data.
Bytes Filler(int length, std::uint8_t fill = 0x00) {
  Bytes p(static_cast<std::size_t>(length), fill);
  p[0] = 99;
  return p;
}

std::size_t CountText(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReceiveTest : public ::testing::Test {
 protected:
  // The wire under construction and ways to break it.
  std::size_t Write(const Bytes& payload) {
    std::size_t at = m_wire.size();
    Bytes f = dralo_test::Frame(payload);
    m_wire.insert(m_wire.end(), f.begin(), f.end());
    return at;
  }
  void WriteRaw(const Bytes& bytes) { m_wire.insert(m_wire.end(), bytes.begin(), bytes.end()); }
  void IncrementByte(std::size_t offset, int delta) {
    m_wire[offset] = static_cast<std::uint8_t>(m_wire[offset] + delta);
  }
  void SetByte(std::size_t offset, std::uint8_t value) { m_wire[offset] = value; }

  // The wire as one read, or cut into reads at the given offsets.
  void Read() { m_rig.Feed(m_wire); }
  void ReadSplit(std::vector<std::size_t> cuts) {
    std::size_t from = 0;
    cuts.push_back(m_wire.size());
    for (std::size_t cut : cuts) {
      m_rig.Feed(Bytes(m_wire.begin() + static_cast<std::ptrdiff_t>(from),
                       m_wire.begin() + static_cast<std::ptrdiff_t>(cut)));
      from = cut;
    }
  }

  std::vector<std::string> Handled() const { return m_rig.LogWith("Message Type="); }
  void ExpectIdle() {
    EXPECT_EQ(m_rig.Conn().RecvState(), 0);
    EXPECT_EQ(m_rig.Conn().NextReadPos(), 0);
    EXPECT_EQ(m_rig.Conn().ParsePos(), 0);
  }
  // The parser step logged right after the first message equal to `line`.
  std::string StepAfter(const std::string& line) const {
    std::vector<std::string> log = m_rig.Log();
    auto it = std::find(log.begin(), log.end(), line);
    if (it == log.end() || it + 1 == log.end()) return "";
    return *(it + 1);
  }

  ConnectionRig m_rig;
  Bytes m_wire;
};

TEST_F(ReceiveTest, UsageRequestIsHandedOverAsTypeFiveOfLengthThree) {
  WriteRaw(kUsageRequest);
  Read();
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=5 Length=3"});
  EXPECT_EQ(m_rig.SentTypes(), std::vector<std::uint8_t>{8});
  ExpectIdle();
}

TEST_F(ReceiveTest, TwoFramesInOneRead) {
  Write(Filler(4));
  Write(Filler(6));
  testing::internal::CaptureStdout();
  Read();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Handled(),
            (std::vector<std::string>{"Message Type=99 Length=4", "Message Type=99 Length=6"}));
  EXPECT_EQ(CountText(out, "waiting for more data\n"), 1u);
  ExpectIdle();
}

TEST_F(ReceiveTest, FrameSplitBetweenTwoReadsAtEveryPoint) {
  for (std::size_t cut = 1; cut < kUsageRequest.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    ConnectionRig rig;
    rig.Feed(
        Bytes(kUsageRequest.begin(), kUsageRequest.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_TRUE(rig.LogWith("Message Type=").empty());
    if (cut == 1) {
      // The sync byte was the last byte: the positions go back to 0 and the header follows.
      EXPECT_EQ(rig.Conn().RecvState(), 1);
      EXPECT_EQ(rig.Conn().NextReadPos(), 0);
    } else {
      EXPECT_EQ(rig.Conn().RecvState(), std::min<int>(static_cast<int>(cut), 5));
      EXPECT_EQ(rig.Conn().NextReadPos(), static_cast<int>(cut));
      EXPECT_EQ(rig.Conn().ParsePos(), std::min<int>(static_cast<int>(cut), 5));
    }
    rig.Feed(Bytes(kUsageRequest.begin() + static_cast<std::ptrdiff_t>(cut), kUsageRequest.end()));
    EXPECT_EQ(rig.LogWith("Message Type="), std::vector<std::string>{"Message Type=5 Length=3"});
    EXPECT_EQ(rig.SentTypes(), std::vector<std::uint8_t>{8});
    EXPECT_EQ(rig.Conn().NextReadPos(), 0);
    EXPECT_EQ(rig.Conn().ParsePos(), 0);
  }
}

TEST_F(ReceiveTest, SplitAfterTheCrcWaitsInStateFive) {
  WriteRaw(kUsageRequest);
  m_rig.Feed(Bytes(m_wire.begin(), m_wire.begin() + 6));  // header and the type byte
  EXPECT_EQ(m_rig.Conn().RecvState(), 5);
  EXPECT_EQ(m_rig.Conn().NextReadPos(), 6);
  EXPECT_EQ(m_rig.Conn().ParsePos(), 5);  // still at the type byte
  m_rig.Feed(Bytes(m_wire.begin() + 6, m_wire.end()));
  EXPECT_EQ(Handled().size(), 1u);
  ExpectIdle();
}

TEST_F(ReceiveTest, OneByteAtATime) {
  Write(Filler(5));
  WriteRaw(kUsageRequest);
  for (std::uint8_t b : m_wire) m_rig.Feed({b});
  EXPECT_EQ(Handled(),
            (std::vector<std::string>{"Message Type=99 Length=5", "Message Type=5 Length=3"}));
  ExpectIdle();
}

TEST_F(ReceiveTest, SyncByteAsTheLastByteOfARead) {
  m_rig.Feed({0x01});
  EXPECT_EQ(m_rig.Conn().RecvState(), 1);
  EXPECT_EQ(m_rig.Conn().NextReadPos(), 0);
  EXPECT_EQ(m_rig.Conn().ParsePos(), 0);
  m_rig.Feed(Bytes(kUsageRequest.begin() + 1, kUsageRequest.end()));
  // The byte at position 0 of the new read is taken as the length's high byte.
  EXPECT_EQ(m_rig.LogWith("recvState=1").front(), "recvState=1, nextReadPos=7, m_pos=0");
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=5 Length=3"});
  ExpectIdle();
}

TEST_F(ReceiveTest, NoiseBeforeTheSyncByteIsSkippedByteByByte) {
  WriteRaw({0x00, 0xFF});
  WriteRaw(kUsageRequest);
  Read();
  std::vector<std::string> sync = m_rig.LogWith("SYNC BYTE?");
  EXPECT_EQ(sync,
            (std::vector<std::string>{"SYNC BYTE? (0)", "SYNC BYTE? (-1)", "SYNC BYTE? (1)"}));
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=5 Length=3"});
  ExpectIdle();
}

TEST_F(ReceiveTest, EveryStepIsLoggedWithThePositionsBeforeIt) {
  WriteRaw(kUsageRequest);
  Read();
  std::vector<std::string> steps = m_rig.LogWith("recvState=");
  const std::vector<std::string> expected = {
      "recvState=0, nextReadPos=8, m_pos=0", "recvState=1, nextReadPos=8, m_pos=1",
      "recvState=2, nextReadPos=8, m_pos=2", "recvState=3, nextReadPos=8, m_pos=3",
      "recvState=4, nextReadPos=8, m_pos=4", "recvState=5, nextReadPos=8, m_pos=5",
      "recvState=6, nextReadPos=8, m_pos=5"};
  EXPECT_EQ(steps, expected);  // seven steps for a message whose bytes are all present
}

struct CrcCase {
  const char* name;
  Bytes wire;
  std::vector<std::string> handled;
  const char* mustLog;  // a log line that must appear, or ""
};

TEST_F(ReceiveTest, CrcAndLengthCases) {
  const CrcCase cases[] = {
      // clang-format off
      {"computed CRC accepted", kUsageRequest, {"Message Type=5 Length=3"}, ""},
      {"wildcard CRC accepted", FromHex("01 00 03 FF FF 05 00 02"),
       {"Message Type=5 Length=3"}, ""},
      {"zero CRC rejected", FromHex("01 00 03 00 00 05 00 02"),
       {}, "Invalid CRC 0, should be 49297"},
      {"payload byte changed", FromHex("01 00 03 C0 91 05 00 03"),
       {}, "Invalid CRC 49297, should be 80"},
      {"rejected frame hides a good one",
       Cat({FromHex("01 00 0A 12 34"), kUsageRequest, {0x00, 0x00}}),
       {"Message Type=5 Length=3"}, "Invalid CRC 4660, should be "},
      {"length 0 is dropped after its header", Cat({FromHex("01 00 00 00 00"), kUsageRequest}),
       {"Message Type=5 Length=3"}, ""},
      {"length 0 with the wildcard", Cat({FromHex("01 00 00 FF FF"), kUsageRequest}),
       {"Message Type=5 Length=3"}, ""},
      {"sync byte inside a good payload is data", dralo_test::Frame(Cat({{99}, kUsageRequest})),
       {"Message Type=99 Length=9"}, ""},
      // clang-format on
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig rig;
    rig.Feed(c.wire);
    EXPECT_EQ(rig.LogWith("Message Type="), c.handled);
    if (*c.mustLog != '\0') {
      std::vector<std::string> found = rig.LogWith(c.mustLog);
      EXPECT_EQ(found.size(), 1u) << c.mustLog;
    } else {
      EXPECT_TRUE(rig.LogWith("Invalid CRC").empty());
    }
    EXPECT_EQ(rig.Conn().RecvState(), 0);
    EXPECT_EQ(rig.Conn().NextReadPos(), 0);
    EXPECT_EQ(rig.Conn().ParsePos(), 0);
  }
}

TEST_F(ReceiveTest, LengthZeroFrameAtTheEndOfAReadIsDroppedWithTheNextByte) {
  m_rig.Feed(FromHex("01 00 00 00 00"));
  EXPECT_TRUE(Handled().empty());
  m_rig.Feed(kUsageRequest);
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=5 Length=3"});
  ExpectIdle();
}

TEST_F(ReceiveTest, RejectedFrameIsSearchedAgainFromItsSecondByte) {
  WriteRaw(FromHex("01 00 03 00 00 05 00 02"));
  Read();
  EXPECT_EQ(StepAfter("Invalid CRC 0, should be 49297"), "recvState=0, nextReadPos=8, m_pos=1");
  EXPECT_TRUE(Handled().empty());
  EXPECT_TRUE(m_rig.TakeFrames().empty());  // nothing goes back to the client
}

TEST_F(ReceiveTest, RejectedFrameWhoseSyncByteEndedAReadRestartsAtZero) {
  // The sync byte arrives alone, so it is gone from the buffer when the rest comes. The rest
  // reads as length 0x0100 and CRC 0x03C0 (wrong), and its own first bytes are a good frame that
  // only a restart at position 0 finds.
  const Bytes rest = Cat({kUsageRequest, Bytes(252, 0x00)});
  ASSERT_EQ(rest.size(), 4u + 256u);
  ASSERT_NE(dralo::Crc16(0, rest.data() + 4, 256), 0x03C0);
  m_rig.Feed({0x01});
  m_rig.Feed(rest);
  std::vector<std::string> invalid = m_rig.LogWith("Invalid CRC 960, should be ");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(StepAfter(invalid[0]), "recvState=0, nextReadPos=260, m_pos=0");
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=5 Length=3"});
  ExpectIdle();
}

TEST_F(ReceiveTest, PayloadOf300BytesWaitsForAllOfIt) {
  Write(Filler(300, 0x01));  // sync-like bytes in the payload change nothing
  ASSERT_EQ(ToHex(Bytes(m_wire.begin() + 1, m_wire.begin() + 3)), "012C");
  ReadSplit({5, 100, 304});  // the last read brings the last payload byte
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=99 Length=300"});
  EXPECT_EQ(m_rig.LogWith("recvState=5").size(), 3u);  // two waits, then complete
  ExpectIdle();
}

TEST_F(ReceiveTest, FrameStraddlingReadsLongPastTheBufferSize) {
  // Every read ends three bytes into the next frame, so the positions never fall back to 0 by
  // themselves: the buffer must make room for the session to go on.
  ConnectionRig rig(/*withLog=*/false);
  Bytes payload = {0x05, 0x00, 0x02};
  payload.resize(60, 0xA5);  // a usage request with data after the code: one type 8 each
  const Bytes frame = dralo_test::Frame(payload);
  const int frames = 3000;  // 195,000 bytes
  int maxFill = 0;
  Bytes pending(frame.begin(), frame.begin() + 3);
  for (int i = 0; i < frames; ++i) {
    Bytes read = pending;
    read.insert(read.end(), frame.begin() + 3, frame.end());
    if (i + 1 < frames) read.insert(read.end(), frame.begin(), frame.begin() + 3);
    std::size_t taken = 0;
    while (taken < read.size()) {  // a read takes at most the free room, as recv would
      int r = rig.Conn().InjectRead(read.data() + taken, static_cast<int>(read.size() - taken));
      ASSERT_GT(r, 0) << "frame " << i;
      taken += static_cast<std::size_t>(r);
      maxFill = std::max(maxFill, rig.Conn().NextReadPos());
    }
    pending.clear();
    ASSERT_FALSE(rig.Conn().Closed()) << "frame " << i;
  }
  EXPECT_GT(maxFill, 60000);
  EXPECT_EQ(rig.TakeFrames().size(), static_cast<std::size_t>(frames));
  EXPECT_EQ(rig.Conn().NextReadPos(), 0);
}

TEST_F(ReceiveTest, LargestFrameThatFitsIsHandled) {
  Write(Filler(dralo::kRecvBufferSize - 5));  // 65,530 payload bytes
  ReadSplit({40000});
  EXPECT_EQ(Handled(), std::vector<std::string>{"Message Type=99 Length=65530"});
  EXPECT_FALSE(m_rig.Conn().Closed());
  ExpectIdle();
}

TEST_F(ReceiveTest, FrameLargerThanTheBufferEndsTheConnection) {
  ConnectionRig rig(/*withLog=*/false);
  const Bytes frame = dralo_test::Frame(Filler(65535));
  int r = rig.Conn().InjectRead(frame.data(), static_cast<int>(frame.size()));
  EXPECT_EQ(r, dralo::kRecvBufferSize);
  EXPECT_FALSE(rig.Conn().Closed());
  r = rig.Conn().InjectRead(frame.data() + r, static_cast<int>(frame.size()) - r);
  EXPECT_EQ(r, 0);  // no room: the read takes nothing and acts as the peer's close
  EXPECT_TRUE(rig.Conn().Closed());
}

TEST_F(ReceiveTest, EveryReadIsLoggedAndDumpedFromTheStartOfTheBuffer) {
  WriteRaw(kUsageRequest);
  testing::internal::CaptureStdout();
  ReadSplit({3});
  std::string out = testing::internal::GetCapturedStdout();
  // The read line carries its own line end, so the file has an empty line after it.
  const std::string text = m_rig.LogText();
  EXPECT_EQ(CountText(text, "   read 3 bytes\r\n\r\n"), 1u);
  EXPECT_EQ(CountText(text, "   read 5 bytes\r\n\r\n"), 1u);
  // Printed once by the reader and once as the log echo.
  EXPECT_EQ(CountText(out, "read 3 bytes\r\n"), 2u);
  std::vector<dralo_proto_test::Dump> dumps = Dumps(m_rig.Log(), '>');
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0].firstOffset, 0u);
  EXPECT_EQ(dumps[0].hex, (std::vector<std::string>{"01", "00", "03"}));
  // The second dump shows the bytes held over from the first read again.
  EXPECT_EQ(dumps[1].firstOffset, 0u);
  std::string joined;
  for (const std::string& h : dumps[1].hex) joined += h;
  EXPECT_EQ(joined, "010003C091050002");
}

TEST_F(ReceiveTest, ZeroByteReadClosesWithoutAParseStep) {
  WriteRaw({0x01, 0x00});
  Read();
  const std::size_t steps = m_rig.LogWith("recvState=").size();
  EXPECT_EQ(m_rig.Conn().InjectRead(nullptr, 0), 0);
  EXPECT_TRUE(m_rig.Conn().Closed());
  EXPECT_EQ(m_rig.LogWith("read 0 bytes").size(), 1u);
  EXPECT_EQ(m_rig.LogWith("recvState=").size(), steps);
}

TEST_F(ReceiveTest, ClosedConnectionDropsWhatIsBuffered) {
  WriteRaw({0x01, 0x00});
  Read();
  m_rig.Conn().Close();
  m_rig.Feed(kUsageRequest);
  EXPECT_TRUE(Handled().empty());
  ExpectIdle();
}

// The password of a login never reaches the log: the received dump shows its bytes as stars in
// both columns, and the rest of the dump is the bytes as sent.
struct MaskCase {
  const char* name;
  std::string user;
  std::string password;
  bool breakCrc;
  std::size_t cut;  // 0: one read; otherwise the frame is split there
};

TEST_F(ReceiveTest, LoginPasswordIsMaskedInTheReceivedDump) {
  const MaskCase cases[] = {
      {"plain", "tolm", "Pw#secret1", false, 0},
      {"base64", "", "a3J1Ym86a3J1Ym8=", false, 0},
      {"bad CRC", "tolm", "Pw#secret1", true, 0},
      {"split inside the password", "tolm", "Pw#secret1", false, 14},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig rig;
    const Bytes payload = Login(c.user, c.password);
    Bytes wire =
        c.breakCrc ? dralo_test::FrameWithCrc(payload, 0x1234) : dralo_test::Frame(payload);
    const Bytes next = kUsageRequest;  // a message after the login is dumped unmasked
    wire.insert(wire.end(), next.begin(), next.end());
    if (c.cut == 0) {
      rig.Feed(wire);
    } else {
      rig.Feed(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(c.cut)));
      rig.Feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(c.cut), wire.end()));
    }
    const std::string text = rig.LogText();
    EXPECT_EQ(text.find(c.password), std::string::npos);
    EXPECT_EQ(text.find(ToHex(Bytes(c.password.begin(), c.password.begin() + 4))),
              std::string::npos);

    const std::size_t pwFrom = 5 + 2 + c.user.size() + 1;
    const std::size_t pwTo = pwFrom + c.password.size();
    std::vector<dralo_proto_test::Dump> dumps = Dumps(rig.Log(), '>');
    ASSERT_EQ(dumps.size(), c.cut == 0 ? 1u : 2u);
    for (const auto& d : dumps) {
      EXPECT_EQ(d.firstOffset, 0u);
      for (std::size_t i = 0; i < d.hex.size(); ++i) {
        if (i >= pwFrom && i < pwTo) {
          EXPECT_EQ(d.hex[i], "**") << i;
          EXPECT_EQ(d.text[i], '*') << i;
        } else {
          EXPECT_EQ(d.hex[i], ToHex({wire[i]})) << i;
        }
      }
    }
    if (!c.breakCrc) {
      EXPECT_EQ(rig.LogWith("Login ").size(), 1u);
      EXPECT_EQ(rig.LogWith("Login ")[0], "Login " + c.user);
    }
    EXPECT_EQ(rig.LogWith("Message Type=5").size(), 1u);
  }
}

}  // namespace
