// The protocol over real sockets on 127.0.0.1: the greeting, commands arriving split, batched and
// after noise, a client that stops reading, and the default pacing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DraloSimulator.h"
#include "protocol_rig.h"
#include "test_support.h"

namespace {

using dralo_proto_test::Cmd;
using dralo_test::Bytes;
using dralo_test::Frame;
using dralo_test::ScopedServer;
using dralo_test::ScopedTempCwd;
using dralo_test::TestClient;
using dralo_test::WaitUntil;

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Splits a byte stream into frames; `rest` keeps an incomplete tail. False on a byte that cannot
// start a frame or a frame whose CRC does not match.
bool TakeFrames(Bytes* stream, std::vector<Bytes>* frames) {
  std::size_t at = 0;
  bool ok = true;
  while (stream->size() - at >= 5) {
    if ((*stream)[at] != 0x01) {
      ok = false;
      break;
    }
    std::size_t len = static_cast<std::size_t>((*stream)[at + 1] << 8 | (*stream)[at + 2]);
    if (stream->size() - at < 5 + len) break;
    Bytes f(stream->begin() + static_cast<std::ptrdiff_t>(at),
            stream->begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    Bytes payload(f.begin() + 5, f.end());
    if (Frame(payload) != f) ok = false;
    frames->push_back(f);
    at += 5 + len;
  }
  stream->erase(stream->begin(), stream->begin() + static_cast<std::ptrdiff_t>(at));
  return ok;
}

// Standard output redirected into a file that can be read while the test runs.
class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
    char path[] = "/tmp/dralo-stdout-XXXXXX";
    m_fd = mkstemp(path);
    unlink(path);
    m_saved = dup(STDOUT_FILENO);
    dup2(m_fd, STDOUT_FILENO);
  }
  ~StdoutTap() {
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    close(m_fd);
  }
  std::string Text() const {
    std::fflush(stdout);
    std::string text;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t r = pread(m_fd, buf, sizeof buf, at);
      if (r <= 0) break;
      text.append(buf, static_cast<std::size_t>(r));
      at += r;
    }
    return text;
  }
  std::size_t Count(const std::string& what) const {
    std::string t = Text();
    std::size_t n = 0;
    for (std::size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
  }

 private:
  int m_fd = -1;
  int m_saved = -1;
};

TEST(SendPath, GreetingIsTypeOneThenTypeTwo) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  ScopedServer server(1);
  TestClient client;
  ASSERT_TRUE(client.Connect(server.BasePort()));
  auto status = client.ReadFrame();
  auto expansion = client.ReadFrame();
  ASSERT_TRUE(status && expansion);
  EXPECT_EQ(status->raw.size(), 106u);
  EXPECT_TRUE(status->crcOk);
  EXPECT_EQ(status->type, 1);
  EXPECT_EQ(std::string(status->payload.begin() + 2, status->payload.begin() + 21),
            "vx925 3.4.1113.1200");
  EXPECT_EQ(expansion->raw.size(), 16u);
  EXPECT_TRUE(expansion->crcOk);
  EXPECT_EQ(dralo_test::ToHex(Bytes(expansion->payload.begin(), expansion->payload.begin() + 3)),
            "020000");
}

TEST(SendPath, CommandsSplitBatchedAndAfterNoise) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  ScopedServer server(1);
  TestClient sender, watcher;
  ASSERT_TRUE(sender.Connect(server.BasePort()));
  ASSERT_TRUE(sender.ReadGreeting());
  ASSERT_TRUE(watcher.Connect(server.BasePort()));
  ASSERT_TRUE(watcher.ReadGreeting());

  // One byte at a time, after noise that holds neither a sync byte nor a frame.
  Bytes first = {0x00, 0xFF, 0x7E, 0x02};
  Bytes close1 = Frame(Cmd({10, 1, 0, 1}));
  first.insert(first.end(), close1.begin(), close1.end());
  for (std::uint8_t b : first) {
    ASSERT_TRUE(sender.Send({b}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto s = watcher.ReadFrameOfType(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(dralo_test::DecodeStatus(*s)->outputs, 0x01u);

  // Three commands in one send: each change reaches the watcher in order.
  Bytes batch;
  for (const Bytes& p : {Cmd({10, 1, 0, 2}), Cmd({10, 3, 0, 1}), Cmd({10, 10, 0xF0, 0x30})}) {
    Bytes f = Frame(p);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(sender.Send(batch));
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto f = watcher.ReadFrameOfType(1);
    ASSERT_TRUE(f);
    seen.push_back(dralo_test::DecodeStatus(*f)->outputs);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x03, 0x02, 0x32}));
  EXPECT_EQ(GetOutputs(0), 0x32);
}

TEST(SendPath, ClientThatStopsReadingMissesMessagesWhileOthersGetThem) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  ScopedServer server(1);

  // The slow client: a small receive buffer, set before connecting, and it never reads.
  int slow = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(slow, 0);
  int small = 1024;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(server.BasePort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(
      WaitUntil([&] { return connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));

  TestClient fast;
  ASSERT_TRUE(fast.Connect(server.BasePort()));
  ASSERT_TRUE(fast.ReadGreeting());
  ASSERT_TRUE(WaitUntil([] { return GetConnectionCount(0) == 2; }));

  // The fast client reads on a thread of its own for the whole test.
  std::atomic<bool> stop{false};
  std::atomic<int> lastOutputs{-1};
  std::atomic<int> statusCount{0};
  std::atomic<bool> fastStreamOk{true};
  std::thread reader([&] {
    Bytes stream;
    while (!stop.load()) {
      pollfd p{fast.Fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[8192];
      ssize_t r = recv(fast.Fd(), buf, sizeof buf, 0);
      if (r <= 0) break;
      stream.insert(stream.end(), buf, buf + r);
      std::vector<Bytes> frames;
      if (!TakeFrames(&stream, &frames)) fastStreamOk.store(false);
      for (const Bytes& f : frames) {
        if (f[5] != 1) continue;
        int outputs = 0;
        for (int i = 0; i < 8; ++i) outputs |= f[static_cast<std::size_t>(5 + 85 + i)] << i;
        lastOutputs.store(outputs);
        statusCount.fetch_add(1);
      }
    }
  });

  // Change the outputs until sends to the slow client start to fail, then some more. Test
  // failures print to standard output, so they are checked once it is back.
  int changes = 0;
  std::size_t dropped = 0;
  {
    StdoutTap tap;
    auto start = Clock::now();
    while (changes < 200000 && MsSince(start) < 60000) {
      SetOutputs(0, 0xFF, (changes % 2) != 0 ? 0x01 : 0x02);
      ++changes;
      if (changes % 64 == 0 && tap.Count("write select: 0\r\n") > 0) break;
    }
    if (tap.Count("write select: 0\r\n") > 0) {
      for (int i = 0; i < 20; ++i) SetOutputs(0, 0xFF, i % 2 != 0 ? 0x01 : 0x02);
      SetOutputs(0, 0xFF, 0xA5);
      changes += 21;
    }
    dropped = tap.Count("write select: 0\r\n");
  }
  ASSERT_GT(dropped, 0u) << "the slow client never filled up after " << changes << " changes";
  // The fast client got every change, the last one included.
  EXPECT_TRUE(WaitUntil([&] { return lastOutputs.load() == 0xA5; }, 10000));
  stop.store(true);
  reader.join();
  EXPECT_TRUE(fastStreamOk.load());
  EXPECT_EQ(statusCount.load(), changes);

  // The slow client, once it reads, finds whole frames only, and fewer than were sent.
  Bytes stream;
  std::vector<Bytes> frames;
  bool slowStreamOk = true;
  for (;;) {
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) break;
    std::uint8_t buf[65536];
    ssize_t r = recv(slow, buf, sizeof buf, 0);
    if (r <= 0) break;
    stream.insert(stream.end(), buf, buf + r);
    if (!TakeFrames(&stream, &frames)) slowStreamOk = false;
  }
  close(slow);
  EXPECT_TRUE(slowStreamOk);
  EXPECT_TRUE(stream.empty()) << stream.size() << " bytes of a torn frame";
  // Every frame it missed was dropped with its own line; nothing was queued for later. Each
  // change sends it type 1 and type 2, after the greeting's two.
  const std::size_t sentToSlow = 2 + 2 * static_cast<std::size_t>(changes);
  EXPECT_EQ(frames.size() + dropped, sentToSlow);
  EXPECT_LT(frames.size(), sentToSlow);
}

// Clients connect while the host changes the outputs without pause: every accept meets fan-outs
// to the connections already in the list. A connection once took the device lock while holding
// its own lock during its start, the reverse of a fan-out's order (the thread sanitizer reports
// it on any run; a real deadlock needs the two to meet in a narrow window).
TEST(SendPath, ClientsConnectWhileOutputsChange) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  dralo_proto_test::Watchdog watchdog("ClientsConnectWhileOutputsChange", 60000);
  ScopedServer server(1);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (int i = 0; !stop.load() && i < 1000000; ++i) SetOutputs(0, 0x0F, i & 0x0F);
  });
  std::vector<TestClient> clients(20);
  int greeted = 0;
  for (TestClient& c : clients) {
    if (c.Connect(server.BasePort()) && c.ReadGreeting(5000)) ++greeted;
  }
  stop.store(true);
  host.join();
  EXPECT_EQ(greeted, 20);
  EXPECT_TRUE(WaitUntil([] { return GetConnectionCount(0) == 20; }));
}

TEST(SendPath, DefaultPacingDelaysTheGreetingAndEveryParseStep) {
  ScopedTempCwd cwd(/*withLogs=*/false);
  ScopedServer server(1, /*fast=*/false);  // 1000 ms greeting delay, 10 ms per parse step
  TestClient client;
  auto connectStart = Clock::now();
  ASSERT_TRUE(client.Connect(server.BasePort()));
  ASSERT_TRUE(client.ReadGreeting(10000));
  EXPECT_GE(MsSince(connectStart), 950);

  // Seven paced steps (sync byte, four header bytes, payload test, verification) come first.
  auto sent = Clock::now();
  ASSERT_TRUE(client.Send(Frame(Cmd({10, 1, 0, 1}))));
  auto status = client.ReadFrameOfType(1, 10000);
  ASSERT_TRUE(status);
  EXPECT_GE(MsSince(sent), 70);
  EXPECT_EQ(dralo_test::DecodeStatus(*status)->outputs, 0x01u);
}

}  // namespace
