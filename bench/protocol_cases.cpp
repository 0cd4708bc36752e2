// One client at a time: connection set-up to greeting, the usage request's round trip, and the
// paced defaults.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DraloSimulator.h"
#include "bare.h"
#include "cases.h"
#include "child.h"
#include "harness.h"

namespace bench {

namespace {

// A greeting is a status frame followed by an expansion frame, and it is read as one block of this
// size.
constexpr std::size_t kGreetingBytes = kStatusFrameBytes + kExpansionFrameBytes;

// Both frames of a greeting, checked at their type bytes.
bool GreetingLooksRight(const std::uint8_t* b) {
  // In each frame, byte 0 is the sync byte 0x01 and byte 5 is the type: 1 for status, 2 for
  // expansion.
  return b[0] == 0x01 && b[5] == 0x01 && b[kStatusFrameBytes] == 0x01 &&
         b[kStatusFrameBytes + 5] == 0x02;
}

// Connects, reads the greeting, closes: microseconds from connect to the greeting's last byte,
// or -1.
double TimeSetUp(int port, int timeoutMs) {
  std::uint8_t buf[kGreetingBytes];
  // Taken before the connect, so the time covers the TCP connect as well as the server sending
  // both frames.
  std::int64_t t0 = NowNs();
  int fd = ConnectLoopback(port, timeoutMs);
  if (fd < 0) return -1;
  bool ok = RecvExact(fd, buf, sizeof buf, timeoutMs) && GreetingLooksRight(buf);
  std::int64_t t1 = NowNs();
  close(fd);
  return ok ? static_cast<double>(t1 - t0) / 1000.0 : -1;
}

}  // namespace

// Starts one library device and one baseline device. It then times 210 connections on each side
// and drops the first 10, alternating which side goes first. The first failure ends the loop and
// fails the case.
void RunSetUp(const Options& options, CReport* report) {
  (void)options;
  Progress("set-up: 200 sequential connections");
  // Pacing (0, 0). RunDefaultPacing is the case that measures with (1000, 10).
  SetPacing(0, 0);
  int base = StartLibraryDevices(1, 10000);
  CBareServer bare;
  // StopServer also runs when only the baseline failed to start.
  if (base < 0 || !bare.Start(0, 1)) {
    StopServer();
    report->Fail("setup", "devices did not start");
    return;
  }
  constexpr int kConnections = 200;
  constexpr int kWarmUp = 10;
  std::vector<double> lib;
  std::vector<double> plain;
  bool ok = true;
  for (int i = 0; i < kWarmUp + kConnections && ok; ++i) {
    double a = -1;
    double b = -1;
    // Even iterations time the library first and odd ones the baseline first, so neither side
    // always follows the other.
    if (i % 2 == 0) {
      a = TimeSetUp(base, 5000);
      b = TimeSetUp(bare.Port(0), 5000);
    } else {
      b = TimeSetUp(bare.Port(0), 5000);
      a = TimeSetUp(base, 5000);
    }
    ok = a >= 0 && b >= 0;
    if (ok && i >= kWarmUp) {
      lib.push_back(a);
      plain.push_back(b);
    }
  }
  StopServer();
  bare.Stop();
  if (!ok) {
    report->Fail("setup", "a connection was not greeted in time");
    return;
  }
  // The target is a ratio: the library median may be at most 1.5 times the baseline median. For
  // example, 90 us against 60 us gives 1.5, which is still met.
  report->Add(Figure{"setup_greeting_median", "us", Median(lib), Median(plain), 1.5,
                     TargetKind::kMaxRatio, std::nullopt,
                     "baseline: accept + a new thread that sends the same two frames"});
  report->Add(Figure{"setup_greeting_p99", "us", Percentile(lib, 99), Percentile(plain, 99)});
}

namespace {

// Latencies, request count and elapsed time, accumulated over every block that is passed the same
// record.
struct RoundTrips {
  std::vector<double> latencyUs;
  std::int64_t requests = 0;
  std::int64_t elapsedNs = 0;
};

// Requests one after the other for `ms` milliseconds.
bool RunRequests(int fd, int ms, RoundTrips* out) {
  // Static, so the frame is built once and reused by every call.
  static const std::vector<std::uint8_t> request = UsageRequestFrame();
  std::uint8_t reply[kUsageFrameBytes];
  std::int64_t start = NowNs();
  std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
  // Stops at the time limit or after 10,000,000 requests. Any failed send, receive or check
  // returns false at once, without adding elapsed time.
  for (long i = 0; i < 10000000 && NowNs() < end; ++i) {
    std::int64_t t0 = NowNs();
    if (!SendAll(fd, request.data(), request.size(), 2000)) return false;
    if (!RecvExact(fd, reply, sizeof reply, 2000)) return false;
    std::int64_t t1 = NowNs();
    // 01, length 137, CRC, type 8.
    if (reply[0] != 0x01 || reply[1] != 0x00 || reply[2] != 137 || reply[5] != 0x08) return false;
    out->latencyUs.push_back(static_cast<double>(t1 - t0) / 1000.0);
    ++out->requests;
  }
  // Added rather than assigned, so the rate covers all blocks together.
  out->elapsedNs += NowNs() - start;
  return true;
}

int OpenGreetedClient(int port) {
  int fd = ConnectLoopback(port, 5000);
  if (fd < 0) return -1;
  SetNoDelay(fd);
  std::uint8_t buf[kGreetingBytes];
  if (!RecvExact(fd, buf, sizeof buf, 5000) || !GreetingLooksRight(buf)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Keeps one greeted connection per side for the whole case. First a 100 ms warm-up per side goes
// into a record that is thrown away. Then come one-second blocks, alternating which side goes
// first.
void RunRoundTrip(const Options& options, CReport* report) {
  const int blocks = options.quick ? 2 : 10;  // one second each, per side
  Progress("round trip: %d s per side", blocks);
  SetPacing(0, 0);
  int base = StartLibraryDevices(1, 10000);
  CBareServer bare;
  if (base < 0 || !bare.Start(0, 1)) {
    StopServer();
    report->Fail("roundtrip", "devices did not start");
    return;
  }
  int libFd = OpenGreetedClient(base);
  int bareFd = OpenGreetedClient(bare.Port(0));
  RoundTrips lib;
  RoundTrips plain;
  bool ok = libFd >= 0 && bareFd >= 0;
  RoundTrips warmUp;
  ok = ok && RunRequests(libFd, 100, &warmUp) && RunRequests(bareFd, 100, &warmUp);
  for (int b = 0; b < blocks && ok; ++b) {
    if (b % 2 == 0) {
      ok = RunRequests(libFd, 1000, &lib) && RunRequests(bareFd, 1000, &plain);
    } else {
      ok = RunRequests(bareFd, 1000, &plain) && RunRequests(libFd, 1000, &lib);
    }
  }
  if (libFd >= 0) close(libFd);
  if (bareFd >= 0) close(bareFd);
  StopServer();
  bare.Stop();
  if (!ok || lib.requests == 0 || plain.requests == 0) {
    report->Fail("roundtrip", "a request was not answered in time");
    return;
  }
  report->Add(Figure{"roundtrip_median", "us", Median(lib.latencyUs), Median(plain.latencyUs), 2.0,
                     TargetKind::kMaxRatio, std::nullopt,
                     "usage request (8 bytes) to its 142-byte reply, one connection"});
  report->Add(Figure{"roundtrip_p99", "us", Percentile(lib.latencyUs, 99),
                     Percentile(plain.latencyUs, 99)});
  // Requests per second over the summed block time. For example, 20000 requests in 2e9 ns gives
  // 10000 req/s.
  auto rate = [](const RoundTrips& r) {
    return static_cast<double>(r.requests) * 1e9 / static_cast<double>(r.elapsedNs);
  };
  report->Add(Figure{"roundtrip_rate", "req/s", rate(lib), rate(plain), std::nullopt,
                     TargetKind::kNone, std::nullopt, "higher is better: a ratio below 1 is slower"});
}

// Measures the library alone with pacing (1000, 10): connect-to-greeting times on fresh
// connections, then close/open command times on the last of those connections.
void RunDefaultPacing(const Options& options, CReport* report) {
  const int greetings = options.quick ? 1 : 3;
  const int commands = options.quick ? 2 : 6;
  Progress("default pacing: %d greetings, %d commands", greetings, commands);
  SetPacing(1000, 10);
  int base = StartLibraryDevices(1, 10000);
  if (base < 0) {
    report->Fail("default_pacing", "device did not start");
    return;
  }
  std::vector<double> greetingMs;
  std::vector<double> commandMs;
  int fd = -1;
  bool ok = true;
  for (int i = 0; i < greetings && ok; ++i) {
    // Each greeting uses a new connection. The connection from the last greeting stays open for
    // the commands.
    if (fd >= 0) close(fd);
    std::uint8_t buf[kGreetingBytes];
    std::int64_t t0 = NowNs();
    fd = ConnectLoopback(base, 5000);
    ok = fd >= 0 && RecvExact(fd, buf, sizeof buf, 5000) && GreetingLooksRight(buf);
    greetingMs.push_back(static_cast<double>(NowNs() - t0) / 1e6);
  }
  // Close and open output 1 in turn, so that every command is a change and sends a status.
  for (int i = 0; i < commands && ok; ++i) {
    std::vector<std::uint8_t> command =
        Frame({0x0A, static_cast<std::uint8_t>(i % 2 == 0 ? 0x01 : 0x02), 0x00, 0x01});
    std::uint8_t status[kStatusFrameBytes];
    std::uint8_t expansion[kExpansionFrameBytes];
    std::int64_t t0 = NowNs();
    ok = SendAll(fd, command.data(), command.size(), 2000) &&
         RecvExact(fd, status, sizeof status, 5000);
    // Stamped after the status frame and before the expansion frame is read, so the command time
    // ends at the status.
    std::int64_t t1 = NowNs();
    // Output 1's state byte sits after the type, the model text and eight input records.
    ok = ok && status[5] == 0x01 && status[5 + 85] == (i % 2 == 0 ? 1 : 0) &&
         RecvExact(fd, expansion, sizeof expansion, 5000) && expansion[5] == 0x02;
    commandMs.push_back(static_cast<double>(t1 - t0) / 1e6);
  }
  if (fd >= 0) close(fd);
  StopServer();
  // Pacing is set to (1000, 10) again when the case ends.
  SetPacing(1000, 10);
  if (!ok) {
    report->Fail("default_pacing", "a greeting or a status did not arrive in time");
    return;
  }
  // Both figures are kMaxValue with a lower bound. The greeting median must fall within 1000..1200
  // ms, and the command median within 70..150 ms.
  report->Add(Figure{"default_greeting", "ms", Median(greetingMs), std::nullopt, 1200.0,
                     TargetKind::kMaxValue, 1000.0, "connect to greeting with the default pacing"});
  report->Add(Figure{"default_command_status", "ms", Median(commandMs), std::nullopt, 150.0,
                     TargetKind::kMaxValue, 70.0,
                     "close/open command (9 bytes, 7 parse steps of 10 ms) to its type-1 status"});
}

}  // namespace bench
