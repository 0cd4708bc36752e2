// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file named on the command line, or
// found in a folder named there (names starting with '.' are skipped), in name order. Linked with
// a target's source instead of libFuzzer, it replays the seed corpus and the crash reproducers as
// an ordinary test: a broken invariant aborts, and a sanitizer build reports what it sees.
//
// Exit status: 0 when every input ran; 2 for a path that does not exist or a folder that cannot
// be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that ASan sees any read past its end.
  std::uint8_t* data = new std::uint8_t[bytes.empty() ? 1 : bytes.size()];
  std::copy(bytes.begin(), bytes.end(), data);
  LLVMFuzzerTestOneInput(data, bytes.size());
  delete[] data;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
      if (!RunFile(arg)) return 2;
      ++files;
      continue;
    }
    if (!fs::is_directory(arg, ec)) {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      return 2;
    }
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind('.', 0) == 0) continue;
      if (it->is_regular_file(ec)) paths.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "replay: cannot list %s\n", argv[i]);
      return 2;
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      if (!RunFile(p)) return 2;
      ++files;
    }
  }
  std::fprintf(stderr, "replay: %d inputs ran\n", files);
  return 0;
}
