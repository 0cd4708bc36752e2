// dralo-bench: measures the library in this process on 127.0.0.1 against baselines that do the
// same work with bare sockets and threads, in the same run.
//
//   dralo-bench [--quick] [--json FILE|-] [--only 1,2,...]
//
// --quick    fewer repetitions, K up to 100, no scale case; under a minute
// --json     all figures as one JSON object, to FILE or to standard output ("-"); the table then
//            goes to standard error when the JSON takes standard output
// --only     run only the numbered cases (1 fan-out, 2 fan-out with logs, 3 idle, 4 memory,
//            5 set-up, 6 round trip, 7 scale, 8 default pacing)
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "DraloSimulator.h"
#include "cases.h"
#include "child.h"
#include "harness.h"
#include "report.h"

namespace bench {

void Progress(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[dralo-bench] %s\n", line);
}

namespace {

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t r = write(fd, text.data() + done, text.size() - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: dralo-bench [--quick] [--json FILE|-] [--only 1,2,...]\n");
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--server-child") == 0) return RunServerChild(argc, argv);

  Options options;
  std::string jsonPath;
  std::set<int> only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      std::size_t pos = 0;
      while (pos < list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        int n = std::atoi(list.substr(pos, comma - pos).c_str());
        if (n < 1 || n > 8) return Usage();
        only.insert(n);
        pos = comma + 1;
      }
    } else {
      return Usage();
    }
  }

  signal(SIGPIPE, SIG_IGN);
  long limit = RaiseDescriptorLimit();
  SilenceStdout();  // from here on the library's notices go to /dev/null
  CScratchFolder scratch;  // no logs folder unless a case makes one
  if (!scratch.Ok()) {
    std::fprintf(stderr, "dralo-bench: cannot create a temporary working folder\n");
    return 1;
  }
  Progress("%s run, descriptor limit %ld, working folder %s", options.quick ? "quick" : "full",
           limit, scratch.Path().c_str());

  CReport report;
  using CaseFn = void (*)(const Options&, CReport*);
  const CaseFn cases[] = {RunFanOut, RunFanOutWithLogs, RunIdle,  RunMemory,
                          RunSetUp,  RunRoundTrip,      RunScale, RunDefaultPacing};
  std::int64_t start = NowNs();
  for (int n = 1; n <= 8; ++n) {
    if (!only.empty() && only.count(n) == 0) continue;
    cases[n - 1](options, &report);
    StopServer();  // every case leaves the library stopped; this makes sure of it
  }
  Progress("done in %.1f s", static_cast<double>(NowNs() - start) / 1e9);

  std::string table = report.Table();
  std::string json = report.Json(options.quick);
  bool ok = true;
  if (jsonPath == "-") {
    ok = WriteAll(ResultFd(), json);
    std::fputs(table.c_str(), stderr);
  } else {
    ok = WriteAll(ResultFd(), table);
    if (!jsonPath.empty()) {
      std::FILE* f = std::fopen(jsonPath.c_str(), "w");
      ok = f != nullptr && std::fwrite(json.data(), 1, json.size(), f) == json.size();
      if (f != nullptr && std::fclose(f) != 0) ok = false;
      if (!ok) std::fprintf(stderr, "dralo-bench: cannot write %s\n", jsonPath.c_str());
    }
  }
  if (report.AnyFailed()) {
    std::fprintf(stderr, "dralo-bench: some cases failed (see FAILED lines)\n");
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
