// dralo-cli: a client for the devices' protocol. It connects to one device, waits for its
// greeting, sends one command and prints the messages that answer it, decoded.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "numbers.h"
#include "client.h"
#include "format.h"
#include "protocol/codec.h"
#include "requests.h"

namespace dralocli {
namespace {

// Exit status 2 comes only from a UsageError caught in main.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxChannel = 16;       // the output word holds 16 channels
constexpr int kMaxPulseChannel = 8;   // pulses reach outputs 1-8 only
constexpr std::size_t kMaxText = 255; // login texts carry a one-byte length
// Upper bound for every seconds option, and the length of a watch when --seconds is not given.
constexpr double kMaxSeconds = 86400;

const char kUsage[] =
    "Usage: dralo-cli [OPTIONS] HOST:PORT COMMAND [ARGS]\n"
    "\n"
    "Connects to one simulated device, waits for its greeting, sends COMMAND and prints the\n"
    "messages that answer it, decoded.\n"
    "\n"
    "Commands (CH counts from 1 as on the wire: CH 1 is output 1, bit 0 of a mask):\n"
    "  status                  print the greeting (status and expansion status)\n"
    "  watch                   print every message as it arrives (Ctrl-C ends)\n"
    "  close CH | open CH | toggle CH\n"
    "                          switch output CH (1-16) and print the status that follows\n"
    "  pulse CH MS             invert output CH (1-8) for MS ms; prints both changes\n"
    "  pulse-mask MASK STATES MS\n"
    "                          drive the outputs in MASK to STATES for MS ms (outputs 1-8)\n"
    "  set MASK STATES         set the outputs in MASK to STATES (16-bit masks)\n"
    "  usage                   request and print the usage meters\n"
    "  login USER              log in; the password is read from standard input\n"
    "  send HEX...             send raw bytes as given (no framing) and print what follows\n"
    "  frame HEX...            frame HEX as a payload (length, CRC) and send it\n"
    "Numbers are decimal or 0x hex. MS is 0-4294967295.\n"
    "\n"
    "Options:\n"
    "  --json           one JSON object a message on standard output\n"
    "  --timeout S      limit for connecting, the greeting and an awaited reply (default 5)\n"
    "  --count N        watch: stop after N messages\n"
    "  --seconds S      watch: stop after S seconds; send/frame: listen S seconds (default 1)\n"
    "  --wide           set/pulse-mask: use the 16-bit mask layout even for masks below 0x100\n"
    "  --no-wait        send the command and exit without waiting for its replies\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 failure (connection refused, time-out, closed, login refused),\n"
    "2 bad arguments.\n";

// Set only by OnInterrupt. CClient::Read polls it between short waits, and ReadPassword checks it
// after an interrupted read.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

struct Options {
  bool json = false;
  bool wide = false;
  bool noWait = false;
  // Applies separately to connecting, to the greeting and to each awaited reply, each with a fresh
  // deadline.
  double timeout = 5;
  std::uint64_t count = 0;  // watch: 0 = unbounded
  double seconds = -1;      // watch/send: < 0 = not given
  std::string host;
  int port = 0;
  std::string command;
  std::vector<std::string> args;
};

// Thrown by Fail from argument parsing and from BuildRequest, both of which run before any
// connection is made; main turns it into exit status 2.
struct UsageError {
  std::string text;
};

[[noreturn]] void Fail(const std::string& text) { throw UsageError{text}; }

// Parses text as an unsigned number from 0 to max, or ends the run with a usage error naming the
// argument.
std::uint64_t Number(const std::string& text, std::uint64_t max, const char* what) {
  std::uint64_t v = 0;
  if (!dralo_apps::ParseUnsigned(text, max, &v))
    Fail(std::string(what) + " must be a number from 0 to " + std::to_string(max) + ", not '" + text + "'");
  return v;
}

int Channel(const std::string& text, int max) {
  // The text is first parsed against 65535 and only then narrowed to 1..max, so for max 16 both
  // "0" and "17" fail here.
  const auto v = static_cast<int>(Number(text, 65535, "CH"));
  if (v < 1 || v > max) Fail("CH must be 1 to " + std::to_string(max) + ", not " + text);
  return v;
}

double Seconds(const std::string& text, const char* option) {
  double v = 0;
  // Any value that is not above zero is refused, so a deadline built from an option always lies
  // ahead of the moment it is built.
  if (!dralo_apps::ParseSeconds(text, kMaxSeconds, &v) || v <= 0)
    Fail(std::string(option) + " takes a number of seconds above 0, not '" + text + "'");
  return v;
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and advances i past it; an option at the end
    // of the line is a usage error.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
      return argv[++i];
    };
    // Anything not starting with "--", such as a lone "-" or a short option, and everything after
    // "--" is positional. --help and --version never get this far, because main handles them
    // first.
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      positional.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--wide") {
      o.wide = true;
    } else if (a == "--no-wait") {
      o.noWait = true;
    } else if (a == "--timeout") {
      o.timeout = Seconds(value("--timeout"), "--timeout");
    } else if (a == "--seconds") {
      o.seconds = Seconds(value("--seconds"), "--seconds");
    } else if (a == "--count") {
      o.count = Number(value("--count"), 1000000000, "--count");
      if (o.count == 0) Fail("--count must be at least 1");
    } else {
      Fail("unknown option " + a);
    }
  }
  if (positional.size() < 2) Fail("HOST:PORT and COMMAND are required");
  const std::string& target = positional[0];
  // The last colon splits host from port, so a host containing colons keeps them; an empty host
  // such as ":80" is refused.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) Fail("expected HOST:PORT, not '" + target + "'");
  o.host = target.substr(0, colon);
  o.port = static_cast<int>(Number(target.substr(colon + 1), 65535, "PORT"));
  if (o.port == 0) Fail("PORT must be 1 to 65535");
  o.command = positional[1];
  o.args.assign(positional.begin() + 2, positional.end());

  struct Arity {
    const char* name;
    std::size_t min, max;
  };
  // Each command's allowed argument count; send and frame accept up to 4096 hex words.
  static const Arity kCommands[] = {{"status", 0, 0}, {"watch", 0, 0},      {"close", 1, 1}, {"open", 1, 1},
                                    {"toggle", 1, 1}, {"pulse", 2, 2},      {"pulse-mask", 3, 3},
                                    {"set", 2, 2},    {"usage", 0, 0},      {"login", 1, 1},
                                    {"send", 1, 4096}, {"frame", 1, 4096}};
  const Arity* arity = nullptr;
  for (const Arity& c : kCommands)
    if (o.command == c.name) arity = &c;
  if (arity == nullptr) Fail("unknown command '" + o.command + "'");
  if (o.args.size() < arity->min || o.args.size() > arity->max)
    Fail("wrong number of arguments for " + o.command);
  // Options meant for another command are refused instead of being ignored.
  if (o.count != 0 && o.command != "watch") Fail("--count applies to watch only");
  if (o.seconds >= 0 && o.command != "watch" && o.command != "send" && o.command != "frame")
    Fail("--seconds applies to watch, send and frame only");
  return o;
}

// Reads the password: from the terminal without echo, or the first line of a pipe or file.
bool ReadPassword(const std::string& user, std::string* password, std::string* error) {
  // On a terminal the prompt goes to stderr and echo is turned off; the saved settings are
  // restored after the loop on every path out of it.
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "Password for %s: ", user.c_str());
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  password->clear();
  bool ok = true;
  for (;;) {
    char c;
    // Reading one byte at a time means nothing after the first line is taken from standard input.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // With no SA_RESTART, a signal interrupts the read. It is retried unless the signal was SIGINT
    // or SIGTERM, which ends the read with an error.
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n < 0) {
      *error = std::string("cannot read the password from standard input: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0 || c == '\n') break;
    // The check runs before appending, so up to 256 bytes are taken: a 255-byte password ending in
    // \r\n still passes once the \r is removed, and the final check refuses anything longer.
    if (password->size() > kMaxText) {
      *error = "the password is longer than 255 bytes";
      ok = false;
      break;
    }
    password->push_back(c);
  }
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  // Drops one carriage return left by a CRLF line ending.
  if (ok && !password->empty() && password->back() == '\r') password->pop_back();
  if (ok && password->size() > kMaxText) {
    *error = "the password is longer than 255 bytes";
    ok = false;
  }
  return ok;
}

enum class WaitResult { kFound, kTimeout, kClosed, kInterrupted, kError };

// Runs one command over one connection. Received messages pile up in m_received, and m_next marks
// how far they have been handled, so a message arriving after a wait is satisfied is seen by the
// next wait. Track updates m_outputs and m_visible from each status handled, and AwaitReplies uses
// them to judge whether a command changes anything.
class CSession {
 public:
  explicit CSession(const Options& options) : m_options(options) {}

  int Run() {
    // Build the request before connecting, so that bad arguments never reach the device.
    Bytes request = BuildRequest();
    // The password is read only after BuildRequest has accepted the arguments; the request is then
    // rebuilt with it.
    if (m_options.command == "login") {
      std::string password, error;
      if (!ReadPassword(m_options.args[0], &password, &error)) return Error(error, kExitFailure);
      request = Frame(Login(m_options.args[0], password));
    }

    const std::string target = m_options.host + ":" + std::to_string(m_options.port);
    const std::string connectError = m_client.Connect(m_options.host, m_options.port, Deadline(m_options.timeout));
    if (!connectError.empty()) return Error("cannot connect to " + target + ": " + connectError, kExitFailure);

    // A watch prints everything from the start, greeting included, so it does not wait for the
    // greeting first.
    if (m_options.command == "watch") return Watch();

    // The device answers commands once it has greeted: a status, then an expansion status.
    bool sawStatus = false;
    // Done at the first expansion status seen after a status; an expansion status that comes
    // before any status does not count.
    const WaitResult greeting = WaitFor(
        [&](const DecodedMessage& m) {
          if (m.kind == MessageKind::kStatus) sawStatus = true;
          return sawStatus && m.kind == MessageKind::kExpansionStatus;
        },
        Deadline(m_options.timeout), /*print=*/m_options.command == "status");
    if (greeting != WaitResult::kFound) return Failed(greeting, "the greeting");
    if (m_options.command == "status") return kExitOk;

    const std::string sendError = m_client.Send(request, Deadline(m_options.timeout));
    if (!sendError.empty()) return Error(sendError, kExitFailure);
    // With --no-wait the run ends right after the send, though the greeting has still been
    // awaited.
    if (m_options.noWait) return kExitOk;
    return AwaitReplies();
  }

 private:
  static Clock::time_point Deadline(double seconds) {
    // Fractions of a millisecond are dropped: 0.0015 s gives a deadline 1 ms away.
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }

  int Error(const std::string& text, int code) {
    std::fprintf(stderr, "dralo-cli: %s\n", text.c_str());
    return code;
  }

  void Note(const std::string& text) {
    // In JSON mode, notes go to stderr so that stdout holds only JSON objects.
    std::FILE* out = m_options.json ? stderr : stdout;
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
  }

  void Print(const DecodedMessage& m) {
    const std::string text = m_options.json ? FormatJson(m) : FormatHuman(m);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Keeps the output word as the statuses show it; bits beyond the reported outputs stay unknown.
  void Track(const DecodedMessage& m) {
    if (m.kind == MessageKind::kStatus) {
      // A status sets bits 0-7 from the first eight state bytes; any nonzero byte counts as on.
      for (std::size_t i = 0; i < m.outputs.size() && i < 8; ++i) SetBit(static_cast<int>(i), m.outputs[i] != 0);
    } else if (m.kind == MessageKind::kExpansionStatus) {
      // Each expansion status redefines which outputs above 8 are known: with 4 outputs, m_visible
      // becomes 0xFFF. Bits it no longer reports keep their old values in m_outputs but are masked
      // out by m_visible.
      m_visible = 0xFF;
      for (std::size_t i = 0; i < m.outputs.size() && i < 8; ++i) {
        SetBit(static_cast<int>(8 + i), m.outputs[i] != 0);
        m_visible |= 1 << (8 + i);
      }
    }
  }

  // Bit i holds output i + 1.
  void SetBit(int bit, bool on) { m_outputs = on ? (m_outputs | 1 << bit) : (m_outputs & ~(1 << bit)); }

  // Reads until `done` accepts a message or the deadline passes. Every message is tracked;
  // it is printed when `print` is set, and anything that is not a valid status is printed
  // regardless, so that a bad frame is never passed over in silence.
  WaitResult WaitFor(const std::function<bool(const DecodedMessage&)>& done, Clock::time_point deadline, bool print) {
    for (;;) {
      // Messages already received are handled first, including any left over from an earlier wait,
      // before more are read.
      while (m_next < m_received.size()) {
        const DecodedMessage& m = m_received[m_next++];
        Track(m);
        const bool routine = m.kind == MessageKind::kStatus || m.kind == MessageKind::kExpansionStatus;
        if (print || !routine) Print(m);
        // The predicate sees every message after it is printed, so a matching message is always
        // shown.
        if (done(m)) return WaitResult::kFound;
      }
      std::string error;
      // Read may append several messages at once; those after a match stay in m_received for the
      // next wait.
      switch (m_client.Read(&m_received, deadline, &g_interrupted, &error)) {
        case ReadStatus::kMessages: break;
        case ReadStatus::kTimeout: return WaitResult::kTimeout;
        case ReadStatus::kInterrupted: return WaitResult::kInterrupted;
        case ReadStatus::kClosed: m_error = error; return WaitResult::kClosed;
        case ReadStatus::kError: m_error = error; return WaitResult::kError;
      }
    }
  }

  // Maps a failed wait to a message on stderr and exit 1; kFound maps to 0.
  int Failed(WaitResult r, const std::string& what) {
    switch (r) {
      case WaitResult::kTimeout: {
        char seconds[32];
        // %g keeps the time-out short in the message: 5 prints as "5" and 2.5 as "2.5".
        std::snprintf(seconds, sizeof seconds, "%g", m_options.timeout);
        return Error("time-out: no " + what + " within " + seconds + " s", kExitFailure);
      }
      case WaitResult::kInterrupted: return Error("interrupted", kExitFailure);
      case WaitResult::kClosed:
      case WaitResult::kError: return Error(m_error + " while waiting for " + what, kExitFailure);
      case WaitResult::kFound: break;
    }
    return kExitOk;
  }

  int Watch() {
    std::uint64_t seen = 0;
    // Without --seconds a watch runs for kMaxSeconds; with no --count the predicate never matches,
    // so only time, an interrupt or the connection ends it.
    const double seconds = m_options.seconds > 0 ? m_options.seconds : kMaxSeconds;
    const WaitResult r = WaitFor([&](const DecodedMessage&) { return m_options.count != 0 && ++seen >= m_options.count; },
                                 Deadline(seconds), true);
    // Running out of time, an interrupt and reaching the count all end a watch normally.
    if (r == WaitResult::kFound || r == WaitResult::kInterrupted || r == WaitResult::kTimeout) return kExitOk;
    return Error(m_error, kExitFailure);
  }

  // The frame to send for the command (for send: the raw bytes); empty for status and watch.
  // Throws UsageError.
  Bytes BuildRequest() {
    const std::string& c = m_options.command;
    const std::vector<std::string>& a = m_options.args;
    Bytes request;
    // Channel and Number may throw here, before any connection is made.
    if (c == "close") request = CloseOutput(Channel(a[0], kMaxChannel));
    if (c == "open") request = OpenOutput(Channel(a[0], kMaxChannel));
    if (c == "toggle") request = ToggleOutput(Channel(a[0], kMaxChannel));
    if (c == "pulse") {
      m_pulseMs = static_cast<std::uint32_t>(Number(a[1], 0xFFFFFFFF, "MS"));
      request = PulseOutput(Channel(a[0], kMaxPulseChannel), m_pulseMs);
    }
    if (c == "pulse-mask") {
      const int mask = static_cast<int>(Number(a[0], 0xFFFF, "MASK"));
      const int states = static_cast<int>(Number(a[1], 0xFFFF, "STATES"));
      // The low byte of MASK selects outputs 1-8; a mask with only higher bits set would pulse
      // nothing.
      if ((mask & 0xFF) == 0) Fail("pulses reach outputs 1-8 only: MASK selects none of them");
      m_pulseMs = static_cast<std::uint32_t>(Number(a[2], 0xFFFFFFFF, "MS"));
      request = PulseOutputs(mask, states, m_pulseMs, m_options.wide);
    }
    if (c == "set") {
      const int mask = static_cast<int>(Number(a[0], 0xFFFF, "MASK"));
      const int states = static_cast<int>(Number(a[1], 0xFFFF, "STATES"));
      request = SetOutputs(mask, states, m_options.wide);
    }
    if (c == "usage") request = UsageRequest();
    if (c == "login") {
      if (a[0].size() > kMaxText) Fail("USER is longer than 255 bytes");
      request = Login(a[0], "");  // the password is read once the arguments are known to be good
    }
    if (c == "send" || c == "frame") {
      std::string hex, error;
      // The hex words are joined with spaces into one text for ParseHex.
      for (const std::string& part : a) hex += part + " ";
      Bytes bytes;
      if (!ParseHex(hex, &bytes, &error)) Fail("HEX: " + error);
      if (c == "frame" && bytes.size() > static_cast<std::size_t>(dralo::kMaxPayload))
        Fail("a payload holds at most 65535 bytes");
      if (c == "send") return bytes;  // raw, exactly as given
      request = bytes;
    }
    // Status and watch leave request empty, and an empty request is returned as is instead of
    // being framed.
    return request.empty() ? request : Frame(request);
  }

  // The word a command leaves on the outputs in `mask`, judged from the last status.
  struct Change {
    int mask;
    int states;
  };

  // Relies on BuildRequest having accepted the arguments, so the parse results are not checked
  // again.
  Change PlannedChange() const {
    const std::string& c = m_options.command;
    const std::vector<std::string>& a = m_options.args;
    auto number = [](const std::string& s) {
      std::uint64_t v = 0;
      dralo_apps::ParseUnsigned(s, 0xFFFF, &v);
      return static_cast<int>(v);
    };
    if (c == "close" || c == "open" || c == "toggle" || c == "pulse") {
      // CH n maps to bit n - 1: CH 3 gives mask 4.
      const int bit = 1 << (number(a[0]) - 1);
      if (c == "close") return {bit, bit};
      if (c == "open") return {bit, 0};
      // With m_outputs 0x05 and CH 3 (bit 4), the planned states are 0x01: output 3 goes off.
      return {bit, m_outputs ^ bit};  // toggle, and a pulse inverts the output too
    }
    if (c == "pulse-mask") return {number(a[0]) & 0xFF, number(a[1])};  // pulses keep 8 bits
    return {number(a[0]), number(a[1])};                                 // set
  }

  // After a command: print what answers it until the expected reply has arrived.
  int AwaitReplies() {
    const std::string& c = m_options.command;
    auto isType = [](MessageKind kind) { return [kind](const DecodedMessage& m) { return m.kind == kind; }; };
    const auto expansion = isType(MessageKind::kExpansionStatus);

    if (c == "usage") {
      const WaitResult r = WaitFor(isType(MessageKind::kUsageMeters), Deadline(m_options.timeout), true);
      return r == WaitResult::kFound ? kExitOk : Failed(r, "usage meters");
    }
    if (c == "login") {
      int level = -1;
      WaitResult r = WaitFor(
          [&](const DecodedMessage& m) {
            if (m.kind == MessageKind::kLoginResult) level = m.level;
            return level >= 0;
          },
          Deadline(m_options.timeout), true);
      if (r != WaitResult::kFound) return Failed(r, "login result");
      // The device follows every login result with a status and an expansion status.
      r = WaitFor(expansion, Deadline(m_options.timeout), true);
      if (r != WaitResult::kFound) return Failed(r, "status after the login result");
      if (level == 0xFF) return Error("login refused", kExitFailure);
      return kExitOk;
    }
    if (c == "send" || c == "frame") {
      // Raw bytes have no known reply, so listening always lasts the whole time, and running out
      // of time counts as success.
      const double seconds = m_options.seconds > 0 ? m_options.seconds : 1;
      const WaitResult r = WaitFor([](const DecodedMessage&) { return false; }, Deadline(seconds), true);
      return r == WaitResult::kTimeout ? kExitOk : Failed(r, "replies");
    }

    // Output commands. The device sends a status and an expansion status to every client
    // after each change of its outputs, and nothing when the outputs stay as they were.
    const Change change = PlannedChange();
    const bool pulse = c == "pulse" || c == "pulse-mask";
    const int before = m_outputs;
    // unknown: the command touches an output that the statuses do not report, such as CH 12 while
    // m_visible is 0xFF.
    const bool unknown = (change.mask & ~m_visible) != 0;
    // changes: a reported output in the mask differs from its planned state. With outputs 0x01,
    // close 1 gives (0x01 ^ 0x01) & 1 = 0, so no status is expected.
    const bool changes = ((before ^ change.states) & change.mask & m_visible) != 0;
    if (!changes && !unknown) {
      Note(pulse ? "no change: the outputs already have the pulse's states" : "no change: the outputs already have these states");
      return kExitOk;
    }
    // Outputs beyond the ones the device reports may or may not change: wait briefly.
    const double first = changes ? m_options.timeout : std::min(m_options.timeout, 1.0);
    WaitResult r = WaitFor(expansion, Deadline(first), true);
    if (r == WaitResult::kTimeout && !changes) {
      Note("no status change reported (those outputs lie beyond the ones this device reports)");
      return kExitOk;
    }
    if (r != WaitResult::kFound) return Failed(r, "status after the command");
    if (!pulse) return kExitOk;
    // The pulse puts the outputs back when it ends.
    r = WaitFor(expansion, Deadline(m_pulseMs / 1000.0 + m_options.timeout), true);
    // A missing status for the end of the pulse is noted, not treated as a failure.
    if (r == WaitResult::kTimeout) {
      Note("no status for the end of the pulse within its duration and the time-out");
      return kExitOk;
    }
    return r == WaitResult::kFound ? kExitOk : Failed(r, "the end of the pulse");
  }

  const Options& m_options;
  CClient m_client;
  std::vector<DecodedMessage> m_received;
  std::size_t m_next = 0;   // first message of m_received not yet handled
  int m_outputs = 0;        // output word as the last statuses showed it
  int m_visible = 0xFF;     // the outputs the statuses report: 1-8, plus 9 and up from type 2
  std::uint32_t m_pulseMs = 0;
  std::string m_error;
};

}  // namespace
}  // namespace dralocli

int main(int argc, char** argv) {
  using namespace dralocli;
  // --help and --version are honoured anywhere before "--", even next to arguments that would fail
  // to parse.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("dralo-cli %s\n", DRALO_APPS_VERSION);
      return kExitOk;
    }
  }
  // sa_flags is zero, so there is no SA_RESTART: a blocking read returns EINTR instead of
  // resuming. SIGPIPE is ignored below, so a write to a closed socket comes back as an error.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Usage errors exit with 2; any other exception derived from std::exception exits with 1.
  try {
    const Options options = ParseArguments(argc, argv);
    CSession session(options);
    return session.Run();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dralo-cli: %s (see dralo-cli --help)\n", e.text.c_str());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dralo-cli: %s\n", e.what());
    return kExitFailure;
  }
}
