// dralo-sim: runs simulated devices through the library's C interface and drives them from a
// console on standard input.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "numbers.h"
#include "DraloSimulator.h"
#include "accounts.h"
#include "command.h"
#include "console.h"
#include "output.h"
#include "stop_signal.h"

namespace dralosim {
namespace {

// Exit codes: kExitUsage for bad options and for unreadable or invalid accounts and script files,
// all found before anything starts; kExitFailure for failures once running, such as the logs
// folder, signal setup, refused accounts or a device that does not listen.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Upper bound of --count; with the default port 5000, 4096 devices end at port 9095, well inside
// the port check of ParseArguments.
constexpr int kMaxDevices = 4096;            // each device runs two threads of its own
// ReadFile reads the whole file before comparing its size with this, so a larger file is read in
// full and only then refused.
constexpr std::size_t kMaxFileBytes = 1 << 20;  // accounts and script files
// How long the listeners may take to bind: a base plus a little per device.
constexpr auto kListenWait = std::chrono::milliseconds(3000);
// With --count 4096 the wait is 3000 + 4096 * 2 = 11192 ms, one deadline shared by all devices in
// AwaitListeners.
constexpr auto kListenWaitPerDevice = std::chrono::milliseconds(2);

// Printed by --help, followed by the command help from CommandHelp.
const char kUsage[] =
    "Usage: dralo-sim [OPTIONS]\n"
    "\n"
    "Runs simulated devices, device i listening on PORT + i, and reads console commands from\n"
    "standard input. Every change a device reports is printed as one line.\n"
    "\n"
    "Options:\n"
    "  --ip A            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port P          port of device 0 (default 5000); the last port, P + N - 1, must\n"
    "                    not exceed 65535\n"
    "  --count N         number of devices, 1-4096 (default 1)\n"
    "  --inputs N        input channels each device reports, 8-16 (default 8)\n"
    "  --outputs N       output channels each device reports, 8-16 (default 8)\n"
    "  --fast            no greeting delay and no parse pacing (for test rigs)\n"
    "  --logs            create the logs folder here, so the library writes its log files\n"
    "  --accounts FILE   login accounts, one \"name:password:level\" a line (level -1..255;\n"
    "                    the password may hold ':', the name not); blank lines and lines\n"
    "                    starting with # are skipped; a bad line stops the start\n"
    "  --script FILE     console commands to run before standard input (a bad line is\n"
    "                    reported with its line number and skipped; quit ends the run)\n"
    "  --no-console      do not read standard input; run until Ctrl-C or SIGTERM\n"
    "  --quiet           do not print the change lines\n"
    "  --help, --version\n"
    "\n"
    "Stops on Ctrl-C, SIGTERM, quit, or the end of standard input.\n"
    "\n";

// Filled by ParseArguments; these defaults hold for every option not given, and Run calls
// SetInputCount or SetOutputCount only for a count that was set.
struct Options {
  std::string ip = "127.0.0.1";
  int port = 5000;
  int count = 1;
  int inputs = 0;   // 0: the library's default
  int outputs = 0;
  bool fast = false;
  bool logs = false;
  bool quiet = false;
  bool console = true;
  std::string accountsFile;
  std::string scriptFile;
};

// Thrown by Fail and caught in main, which prints the text with a pointer to --help and exits with
// kExitUsage.
struct UsageError {
  std::string text;
};

[[noreturn]] void Fail(const std::string& text) { throw UsageError{text}; }

// Checks one numeric option value: max is passed to ParseUnsigned as the upper bound and the lower
// bound is checked here, so --port 0 gives v = 0 < 1 and fails; the cast back to int relies on v
// staying within max.
int Number(const std::string& option, const std::string& text, int min, int max) {
  std::uint64_t v = 0;
  if (!dralo_apps::ParseUnsigned(text, static_cast<std::uint64_t>(max), &v) || v < static_cast<std::uint64_t>(min))
    Fail(option + " must be " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + text + "'");
  return static_cast<int>(v);
}

// main returns before this runs whenever --help, -h or --version appears, so they are not handled
// here. An option that takes a value consumes the next argument through value(), which advances i
// so the loop skips it.
Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      // An option in last place has no value and becomes a usage error instead of reading past
      // argv.
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--ip") {
      o.ip = value();
      in_addr parsed{};
      // inet_pton returns 1 only for a valid dotted IPv4 text, so host names and IPv6 addresses
      // are refused here rather than when the devices start.
      if (::inet_pton(AF_INET, o.ip.c_str(), &parsed) != 1) Fail("--ip takes a dotted IPv4 address, not '" + o.ip + "'");
    } else if (a == "--port") {
      o.port = Number(a, value(), 1, 65535);
    } else if (a == "--count") {
      o.count = Number(a, value(), 1, kMaxDevices);
    } else if (a == "--inputs") {
      o.inputs = Number(a, value(), 8, kChannels);
    } else if (a == "--outputs") {
      o.outputs = Number(a, value(), 8, kChannels);
    } else if (a == "--fast") {
      o.fast = true;
    } else if (a == "--logs") {
      o.logs = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--no-console") {
      o.console = false;
    } else if (a == "--accounts") {
      o.accountsFile = value();
    } else if (a == "--script") {
      o.scriptFile = value();
    } else {
      Fail("unknown option " + a);
    }
  }
  // Checked after the loop because --port and --count may come in either order: --port 65000
  // --count 600 gives a last port of 65599 and fails. Both values are already bounded, so the sum
  // cannot overflow an int.
  if (o.port + o.count - 1 > 65535)
    Fail("ports " + std::to_string(o.port) + " to " + std::to_string(o.port + o.count - 1) +
         " go beyond 65535; lower --port or --count");
  return o;
}

// Reads a whole file of at most kMaxFileBytes; false with *error set otherwise.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  // Binary mode does no line-end translation, so CR characters reach the accounts and script
  // parsers as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *text = buffer.str();
  if (text->size() > kMaxFileBytes) {
    *error = path + " is larger than 1 MiB";
    return false;
  }
  return true;
}

// What the host callback needs. Written before StartServer, read on the library's threads.
struct HostState {
  int basePort = 0;
  int count = 0;
  bool quiet = false;
  std::unique_ptr<std::atomic<bool>[]> listening;  // a device's first report: it listens
};
// A global because the callback receives only the ServerInfo pointer and no context of ours.
HostState g_host;

void DRALO_CALLBACK OnServerInfo(ServerInfo* info) {
  const int port = info->address != nullptr ? info->address->port : -1;
  // The device is the port's offset from the base: with basePort 5000, a report from port 5003
  // marks device 3. A report without an address gives port -1, a negative device that marks
  // nothing but is still printed.
  const int device = port - g_host.basePort;
  if (device >= 0 && device < g_host.count) g_host.listening[device] = true;
  if (!g_host.quiet)
    PrintLine(stdout, DeviceLine(device, port, info->connectionCount, info->inputs, info->outputs));
}

// Waits until every device has reported that it listens. Returns the first device that did
// not, or -1 when all did.
int AwaitListeners(const CStopSignal& stop) {
  // One deadline for the whole wait, not one per device, so a slow device early on leaves less
  // time for the later ones.
  const auto deadline = std::chrono::steady_clock::now() + kListenWait + kListenWaitPerDevice * g_host.count;
  for (int d = 0; d < g_host.count; ++d) {
    while (!g_host.listening[d]) {
      // Polls every 5 ms; a raised stop also returns d, so the caller must check Raised before
      // treating d as a silent device.
      if (std::chrono::steady_clock::now() >= deadline || !stop.SleepFor(5)) return d;
    }
  }
  return -1;
}

// Lifts the soft open-file limit to the hard one, since every device listens on its own port;
// nothing is done when the soft limit already reaches the hard one, and a failure only warns.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    PrintLine(stderr, std::string("dralo-sim: warning: cannot raise the open-file limit: ") + std::strerror(errno));
}

bool MakeLogsFolder() {
  // Created in the working directory; mkdir succeeding means a new, empty folder.
  if (::mkdir("logs", 0755) == 0) return true;
  struct stat st {};
  // An existing entry is accepted only if it is a directory; a plain file named logs fails with
  // the EEXIST message.
  if (errno == EEXIST && ::stat("logs", &st) == 0 && S_ISDIR(st.st_mode)) return true;
  PrintLine(stderr, std::string("dralo-sim: cannot create the logs folder: ") + std::strerror(errno));
  return false;
}

// Everything that can be refused as a usage error, the files and their contents, is checked before
// signals or devices start, so such errors exit with kExitUsage and leave nothing to stop.
int Run(const Options& o) {
  std::string accountsText, scriptText, error;
  std::vector<LoginAccount> accounts;
  AccountsResult parsed;
  if (!o.accountsFile.empty()) {
    if (!ReadFile(o.accountsFile, &accountsText, &error)) {
      PrintLine(stderr, "dralo-sim: " + error);
      return kExitUsage;
    }
    parsed = ParseAccounts(accountsText);
    if (!parsed.error.empty()) {
      PrintLine(stderr, "dralo-sim: " + o.accountsFile + ":" + std::to_string(parsed.errorLine) + ": " + parsed.error);
      return kExitUsage;
    }
    for (const AccountRow& row : parsed.rows)
      accounts.push_back(LoginAccount{row.name.c_str(), row.password.c_str(), row.level});
  }
  if (!o.scriptFile.empty() && !ReadFile(o.scriptFile, &scriptText, &error)) {
    PrintLine(stderr, "dralo-sim: " + error);
    return kExitUsage;
  }
  if (o.logs && !MakeLogsFolder()) return kExitFailure;
  RaiseFileLimit();

  // Started before StartServer, so the library's threads inherit the blocked signals and only the
  // signal thread takes SIGINT and SIGTERM.
  CStopSignal stop;
  if (!stop.Start()) {
    PrintLine(stderr, "dralo-sim: cannot set up signal handling");
    return kExitFailure;
  }
  if (!o.accountsFile.empty()) {
    if (::SetLoginAccounts(accounts.data(), static_cast<int>(accounts.size())) != 0) {
      PrintLine(stderr, "dralo-sim: the library refused the accounts of " + o.accountsFile);
      // The signal thread is joinable by now, and destroying a joinable std::thread ends the
      // program, so every return after Start goes through Finish.
      stop.Finish();
      return kExitFailure;
    }
    if (accounts.empty()) PrintLine(stdout, "dralo-sim: " + o.accountsFile + " holds no accounts: every login is refused");
  }
  if (o.fast) ::SetPacing(0, 0);

  g_host.basePort = o.port;
  g_host.count = o.count;
  g_host.quiet = o.quiet;
  // make_unique value-initialises the array, so every device starts as not listening; it must
  // exist before the callback is registered because a report may arrive at once.
  g_host.listening = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(o.count));
  ::SetServerInfoCallback(OnServerInfo);  // before StartServer: devices take it when created
  ServerAddress address{o.ip.c_str(), o.port};
  ::StartServer(&address, o.count);
  for (int d = 0; d < o.count; ++d) {
    // Channel counts are set per device after StartServer, and only for counts given on the
    // command line.
    if (o.inputs != 0) ::SetInputCount(d, o.inputs);
    if (o.outputs != 0) ::SetOutputCount(d, o.outputs);
  }

  int exitCode = kExitOk;
  const int silent = AwaitListeners(stop);
  const std::string last = o.count > 1 ? "-" + std::to_string(o.port + o.count - 1) : "";
  // Checked before silent, because AwaitListeners also returns a device number when the stop was
  // raised during the wait.
  if (stop.Raised()) {
    // Interrupted while starting: stop like at any other time.
  } else if (silent >= 0) {
    PrintLine(stderr, "dralo-sim: device " + std::to_string(silent) + " is not listening on " + o.ip + ":" +
                          std::to_string(o.port + silent) + " (port in use?)");
    exitCode = kExitFailure;
  } else {
    // The help hint appears only when the console reads standard input and that input is a
    // terminal.
    PrintLine(stdout, "dralo-sim: " + std::to_string(o.count) + (o.count == 1 ? " device" : " devices") +
                          " listening on " + o.ip + ":" + std::to_string(o.port) + last +
                          (o.console && ::isatty(STDIN_FILENO) ? " (type help for commands)" : ""));
    CConsole console(o.port, o.count, stop);
    // RunScript returns false after quit or a raised stop, which skips both the console and the
    // idle wait below.
    bool goOn = scriptText.empty() || console.RunScript(scriptText, o.scriptFile);
    if (goOn && o.console) {
      console.RunInput(STDIN_FILENO);
    } else if (goOn) {
      // Without a console the main thread idles in 60 s sleeps that end early once the stop is
      // raised.
      while (stop.SleepFor(60000)) {
      }
    }
  }
  ::StopServer();
  // Finish comes after StopServer, so the signal thread still handles a second Ctrl-C while the
  // devices shut down.
  stop.Finish();
  PrintLine(stdout, "dralo-sim: stopped");
  return exitCode;
}

}  // namespace
}  // namespace dralosim

int main(int argc, char** argv) {
  using namespace dralosim;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a pipe as they are printed
  // --help and --version are looked for anywhere in the list before parsing, so they work even
  // beside options that would be refused.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(CommandHelp(), stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("dralo-sim %s\n", DRALO_APPS_VERSION);
      return kExitOk;
    }
  }
  try {
    const Options options = ParseArguments(argc, argv);
    return Run(options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dralo-sim: %s (see dralo-sim --help)\n", e.text.c_str());
    return kExitUsage;
  } catch (const std::exception& e) {
    // Any other exception, such as a failed allocation, ends with kExitFailure instead of
    // terminating the program.
    std::fprintf(stderr, "dralo-sim: %s\n", e.what());
    return kExitFailure;
  }
}
