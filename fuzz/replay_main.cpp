// Runs a fuzz target over the files named on the command line (or every file
// of a named directory), without libFuzzer: ctest replays the seed corpora
// this way in the ordinary build.
//   fuzz_<target> [-max_len=N] FILE|DIR...
// A seed longer than -max_len (the target's row of fuzz/max_len.txt) fails
// the replay: libFuzzer would cut it to that length and never run it whole.
// A target built with WJ_FUZZ_SEED_CHECK also says, through
// wj::fuzz::seed_accepted, whether its reader takes a seed: every seed must
// be taken, but those whose names start with "refused_", which must not be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#ifdef WJ_FUZZ_SEED_CHECK
#include "seed_check.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::string_view max_len_flag = "-max_len=";

// Replays one seed; false, with the reason on standard error, when the seed
// itself is at fault.
bool run_file(const std::filesystem::path& file, std::size_t max_len) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() > max_len) {
    std::fprintf(stderr, "%s: %zu bytes, longer than the target's -max_len=%zu\n",
                 file.string().c_str(), bytes.size(), max_len);
    return false;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  LLVMFuzzerTestOneInput(data, bytes.size());
#ifdef WJ_FUZZ_SEED_CHECK
  const bool meant_refused = file.filename().string().rfind("refused_", 0) == 0;
  if (wj::fuzz::seed_accepted(data, bytes.size()) == meant_refused) {
    std::fprintf(stderr, "%s: %s\n", file.string().c_str(),
                 meant_refused ? "taken by the reader, though its name says refused_"
                               : "refused by the reader, so it never reaches what follows");
    return false;
  }
#endif
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_len = SIZE_MAX;
  std::size_t runs = 0, faults = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(max_len_flag, 0) == 0) {
      max_len = std::strtoull(arg.c_str() + max_len_flag.size(), nullptr, 10);
      continue;
    }
    const std::filesystem::path path(arg);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(path);
    }
    for (const auto& file : files) {
      if (!run_file(file, max_len)) ++faults;
      ++runs;
    }
  }
  std::printf("%zu inputs replayed, %zu at fault\n", runs, faults);
  return runs == 0 || faults != 0 ? 1 : 0;  // an empty corpus is a broken test, not a pass
}
