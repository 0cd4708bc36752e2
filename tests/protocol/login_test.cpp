// Logins (type 126) against the account table: the reply level, the two status messages that
// follow every attempt, what the log shows, and replacing the table through SetLoginAccounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DraloSimulator.h"
#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::Cmd;
using dralo_proto_test::ConnectionRig;
using dralo_proto_test::Login;
using dralo_test::Bytes;
using dralo_test::Frame;

// The table every test starts from; TearDown puts it back so a replaced table does not carry into
// later tests.
const LoginAccount kDefaultAccounts[] = {
    {"krubo", "krubo", 128}, {"tolm", "tolm", 64}, {"vifel", "vifel", 0}};

// Every test leaves the default table behind.
class LoginTest : public ::testing::Test {
 protected:
  // SetLoginAccounts returns 0 when it takes a table and -1 when it refuses one, as the tests
  // below rely on.
  void TearDown() override { ASSERT_EQ(SetLoginAccounts(kDefaultAccounts, 3), 0); }

  // The level byte of the reply to one login, or -1 when the reply is not exactly type 125, 1, 2.
  static int LevelFor(const Bytes& payload) {
    ConnectionRig rig;
    rig.Feed(Frame(payload));
    std::vector<Bytes> frames = rig.TakeFrames();
    // A reply is seven bytes: sync, two length bytes, two CRC bytes, type and level; index 5 is
    // the type byte of every frame.
    if (frames.size() != 3 || frames[0].size() != 7) return -1;
    if (frames[0][5] != 125 || frames[1][5] != 1 || frames[2][5] != 2) return -1;
    // Comparing with a frame built by the support library checks the length and CRC bytes as well.
    if (frames[0] != Frame({125, frames[0][6]})) return -1;
    // Read as an unsigned byte, so a refused login comes back as 255 (0xFF).
    return frames[0][6];
  }
};

struct LoginCase {
  const char* name;
  Bytes payload;
  int level;  // the reply byte
};

// Keeps embedded zero bytes, which building from a plain const char* would cut off at the first
// zero.
std::string S(const char* bytes, std::size_t n) { return std::string(bytes, n); }

TEST_F(LoginTest, ReplyLevels) {
  // Names and passwords match only whole and in the same case. With an empty name the password is
  // read as base64 of a name:password pair, padding included; with a name given it is compared
  // plainly. A zero byte ends a field, so a name that begins with one counts as empty, and bytes
  // after the password are ignored.
  const LoginCase cases[] = {
      {"krubo", Login("krubo", "krubo"), 0x80},
      {"tolm", Login("tolm", "tolm"), 0x40},
      {"vifel", Login("vifel", "vifel"), 0x00},
      {"wrong password", Login("tolm", "krubo"), 0xFF},
      {"empty password", Login("tolm", ""), 0xFF},
      {"prefix of the password", Login("tolm", "tol"), 0xFF},
      {"password too long", Login("tolm", "tolmx"), 0xFF},
      {"prefix of the name", Login("tol", "tolm"), 0xFF},
      {"name in upper case", Login("Tolm", "tolm"), 0xFF},
      {"password in upper case", Login("tolm", "TOLM"), 0xFF},
      {"unknown name", Login("nobody", "krubo"), 0xFF},
      {"base64 of the first row", Login("", "a3J1Ym86a3J1Ym8="), 0x80},
      {"base64 of the second row", Login("", "dG9sbTp0b2xt"), 0x40},
      {"base64 without its padding", Login("", "a3J1Ym86a3J1Ym8"), 0xFF},
      {"base64 of a wrong pair", Login("", "a3J1Ym86dG9sbQ=="), 0xFF},  // krubo:tolm
      {"base64 given with a name", Login("krubo", "a3J1Ym86a3J1Ym8="), 0xFF},
      {"plain password without a name", Login("", "krubo"), 0xFF},
      {"both empty", Login("", ""), 0xFF},
      {"name starting with a zero byte", Login(S("\0krubo", 6), "a3J1Ym86a3J1Ym8="), 0x80},
      {"zero byte ends the name", Login(S("tolm\0xyz", 8), "tolm"), 0x40},
      {"zero byte ends the password", Login("tolm", S("tolm\0\0", 6)), 0x40},
      {"trailing bytes after the password",
       [] {
         Bytes p = Login("tolm", "tolm");
         p.push_back(0x55);
         return p;
       }(),
       0x40},
  };
  for (const LoginCase& c : cases) {
    EXPECT_EQ(LevelFor(c.payload), c.level) << c.name;
  }
}

TEST_F(LoginTest, LogShowsTheNameAndNeverThePassword) {
  ConnectionRig rig;
  rig.Feed(Frame(Login("tolm", "Zq9-secret")));
  // Exactly one Login message, holding the name alone; the password must appear nowhere in the log
  // text.
  EXPECT_EQ(rig.LogWith("Login"), std::vector<std::string>{"Login tolm"});
  EXPECT_EQ(rig.LogText().find("Zq9-secret"), std::string::npos);
}

TEST_F(LoginTest, ControlBytesInTheNameAreEscapedInTheLog) {
  ConnectionRig rig;
  // Without escaping, the CR LF would start a new log line that reads like a second Login message;
  // control bytes, 0x7F and bytes above it are expected as lower-case \xNN.
  rig.Feed(Frame(Login("ab\r\nLogin x\x07\x7F\xC3", "tolm")));
  EXPECT_EQ(rig.LogWith("Login "),
            std::vector<std::string>{"Login ab\\x0d\\x0aLogin x\\x07\\x7f\\xc3"});
  EXPECT_EQ(rig.LogText().find("ab\r\n"), std::string::npos);
}

TEST_F(LoginTest, LongestNameAndPassword) {
  // 255 is the longest length a single length byte can state.
  const std::string name(255, 'n');
  const std::string password(255, 'p');
  const LoginAccount row[] = {{name.c_str(), password.c_str(), 7}};
  ASSERT_EQ(SetLoginAccounts(row, 1), 0);
  EXPECT_EQ(LevelFor(Login(name, password)), 7);
  // One byte short is refused, so all 255 bytes take part in the comparison.
  EXPECT_EQ(LevelFor(Login(name, password.substr(0, 254))), 0xFF);

  ConnectionRig rig;
  rig.Feed(Frame(Login(name, password)));
  EXPECT_EQ(rig.LogWith("Login "), std::vector<std::string>{"Login " + name});
  // Sixteen is the width of a dump line's text column, so the check also covers a dumped copy of
  // the frame.
  EXPECT_EQ(rig.LogText().find(std::string(16, 'p')), std::string::npos);
}

TEST_F(LoginTest, LengthBytesPastTheEndSendNothingAndTheNextMessageIsHandled) {
  struct {
    const char* name;
    Bytes payload;
  } rows[] = {
      {"password length past the end", Cmd({126, 4, 't', 'o', 'l', 'm', 9, 't', 'o', 'l'})},
      {"password length byte missing", Cmd({126, 4, 't', 'o', 'l', 'm'})},
      {"name length past the end", Cmd({126, 9, 'a'})},
      {"name length byte missing", Cmd({126})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectionRig rig;
    // The malformed frame and a good one arrive in one read, so the good login shows whether
    // handling carries on past the bad lengths.
    Bytes wire = Frame(r.payload);
    Bytes good = Frame(Login("tolm", "tolm"));
    wire.insert(wire.end(), good.begin(), good.end());
    rig.Feed(wire);
    std::vector<Bytes> frames = rig.TakeFrames();
    ASSERT_EQ(frames.size(), 3u);  // only the good login's reply and status pair
    EXPECT_EQ(frames[0], Frame({125, 0x40}));
    // Both frames are still logged as received; only the good one yields a Login line and a reply.
    EXPECT_EQ(rig.LogWith("Message Type=126").size(), 2u);
    EXPECT_EQ(rig.LogWith("Login"), std::vector<std::string>{"Login tolm"});
  }
}

TEST_F(LoginTest, ReplacedTableIsUsed) {
  // A name may repeat with different passwords, each pair matching on its own; level -1 yields the
  // same 0xFF reply byte as a refusal.
  const LoginAccount rows[] = {{"op", "pw", 5}, {"op", "other", 6}, {"guest", "", -1}};
  ASSERT_EQ(SetLoginAccounts(rows, 3), 0);
  EXPECT_EQ(LevelFor(Login("op", "pw")), 5);
  EXPECT_EQ(LevelFor(Login("op", "other")), 6);
  EXPECT_EQ(LevelFor(Login("", "b3A6cHc=")), 5);  // base64("op:pw")
  EXPECT_EQ(LevelFor(Login("krubo", "krubo")), 0xFF);
  EXPECT_EQ(LevelFor(Login("guest", "")), 0xFF);
}

TEST_F(LoginTest, EmptyTableRefusesEveryLogin) {
  // A null table with count 0 is accepted and leaves no rows at all.
  ASSERT_EQ(SetLoginAccounts(nullptr, 0), 0);
  EXPECT_EQ(LevelFor(Login("krubo", "krubo")), 0xFF);
  EXPECT_EQ(LevelFor(Login("", "a3J1Ym86a3J1Ym8=")), 0xFF);
  EXPECT_EQ(LevelFor(Login("", "")), 0xFF);
}

TEST_F(LoginTest, BadTablesAreRefusedAndChangeNothing) {
  const LoginAccount good = {"op", "pw", 5};
  const LoginAccount nullName[] = {good, {nullptr, "pw", 1}};
  const LoginAccount nullPassword[] = {good, {"x", nullptr, 1}};
  const LoginAccount levelTooLow[] = {good, {"x", "y", -2}};
  const LoginAccount levelTooHigh[] = {good, {"x", "y", 256}};
  const LoginAccount edges[] = {{"lo", "lo", -1}, {"hi", "hi", 255}};
  // Refused: a negative count, a null table with rows, a null name or password, and a level
  // outside -1 to 255; the good first row is not taken either.
  EXPECT_EQ(SetLoginAccounts(&good, -1), -1);
  EXPECT_EQ(SetLoginAccounts(nullptr, 1), -1);
  EXPECT_EQ(SetLoginAccounts(nullName, 2), -1);
  EXPECT_EQ(SetLoginAccounts(nullPassword, 2), -1);
  EXPECT_EQ(SetLoginAccounts(levelTooLow, 2), -1);
  EXPECT_EQ(SetLoginAccounts(levelTooHigh, 2), -1);
  // The default table is still in force.
  EXPECT_EQ(LevelFor(Login("krubo", "krubo")), 0x80);
  // The op row of the refused tables never took effect.
  EXPECT_EQ(LevelFor(Login("op", "pw")), 0xFF);
  // Levels -1 and 255 are the edges of the range.
  ASSERT_EQ(SetLoginAccounts(edges, 2), 0);
  // Both edges are accepted, yet 255 and -1 both come out as the byte 0xFF.
  EXPECT_EQ(LevelFor(Login("hi", "hi")), 0xFF);
  EXPECT_EQ(LevelFor(Login("lo", "lo")), 0xFF);
}

TEST_F(LoginTest, TableIsCopied) {
  std::string name = "op";
  std::string password = "pw";
  LoginAccount row = {name.c_str(), password.c_str(), 9};
  ASSERT_EQ(SetLoginAccounts(&row, 1), 0);
  // Changing the caller's strings and row after the call must not change the stored entry.
  name = "xx";
  password = "yy";
  row.level = 1;
  EXPECT_EQ(LevelFor(Login("op", "pw")), 9);
}

TEST_F(LoginTest, LoginOverARealConnection) {
  dralo_test::ScopedTempCwd cwd(/*withLogs=*/false);
  dralo_test::ScopedServer server(1);
  dralo_test::TestClient client;
  ASSERT_TRUE(client.Connect(server.BasePort()));
  // The greeting is read first so that the next frame read is the login reply.
  ASSERT_TRUE(client.ReadGreeting());
  const struct {
    const char* user;
    const char* password;
    std::uint8_t level;
  } rows[] = {{"krubo", "krubo", 0x80},
              {"tolm", "tolm", 0x40},
              {"vifel", "vifel", 0x00},
              {"vifel", "krubo", 0xFF}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    ASSERT_TRUE(client.Send(Frame(Login(r.user, r.password))));
    auto reply = client.ReadFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->raw, Frame({125, r.level}));
    auto status = client.ReadFrame();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->type, 1);
    EXPECT_TRUE(status->crcOk);
    auto expansion = client.ReadFrame();
    ASSERT_TRUE(expansion.has_value());
    EXPECT_EQ(expansion->type, 2);
  }
}

}  // namespace
