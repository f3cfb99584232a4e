// wj2rv_stat against counters files a damaged disk or a hostile local user
// could leave: times at the ends of the 64-bit range, a heartbeat in the
// future, escape sequences in every text field, and FIFOs, directories and
// links in the file's place. In every mode the tool ends at once with its
// documented status, works out no time with an overflow (the sanitized
// build traps on one), calls no such writer live, and prints no raw byte
// of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hostile_config.h"
#include "platform/wall_clock.h"
#include "stats/stats_file.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using wj::test::run_tool;
using wj::test::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();

struct Hostile {
  const char* name;
  std::function<void(wj_stats_header&, wj_stats_market*)> set;
  int check_status;         // of --check --max-heartbeat-age 2
  const char* check_words;  // in the check's line
};

// Bytes outside printable ASCII but for line ends.
std::string raw_bytes_in(const std::string& text) {
  std::string found;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c >= 0x7f) found += std::to_string(c) + " ";
  }
  return found;
}

class HostileCounters : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "wjudp.stats").string(); }
  wj::test::ToolResult stat(const std::string& args) const {
    return run_tool("timeout 10 " + std::string(WJ_STAT_PATH) + " " + args + " '" + path() +
                    "' 2>&1");
  }
  // A live file of this process, changed by `set`.
  void write(const std::function<void(wj_stats_header&, wj_stats_market*)>& set) {
    std::vector<unsigned char> image(WJ_STATS_FILE_SIZE, 0);
    wj::stats::write_stats_header(image.data(), ::getpid(), wj::platform::wall_clock_ns());
    auto& h = *reinterpret_cast<wj_stats_header*>(image.data());
    auto* m = reinterpret_cast<wj_stats_market*>(image.data() + sizeof h);
    for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
      m[i].open = 1;
      m[i].recorder_ring = 16;
      m[i].dumps = 1;
      m[i].market_date = 20260102;
      m[i].last_datagram_ns = h.heartbeat_ns;
    }
    set(h, m);
    fs::remove(path());
    std::FILE* f = std::fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  TempDir dir_;
};

TEST_F(HostileCounters, EveryModeTakesThemWithoutOverflowOrRawOutput) {
  const std::vector<Hostile> cases = {
      {"heartbeat at INT64_MIN", [](auto& h, auto*) { h.heartbeat_ns = min; }, 2,
       "writer gone: heartbeat 9223372036"},
      {"heartbeat at INT64_MAX", [](auto& h, auto*) { h.heartbeat_ns = max; }, 2,
       "s in the future"},
      {"heartbeat a minute ahead",
       [](auto& h, auto*) { h.heartbeat_ns = wj::platform::wall_clock_ns() + 60'000'000'000; }, 2,
       "s in the future"},
      {"datagram times at both ends",
       [](auto& h, auto* m) {
         h.start_ns = min;
         m[0].last_datagram_ns = min;
         m[1].last_datagram_ns = max;
         m[1].dump_retry_ns = min;
       },
       0, "WJ2RV OK - sh 0 datagrams, idle 9223372036"},
      {"a market that never had a datagram, made at INT64_MIN",
       [](auto& h, auto* m) {
         h.start_ns = min;
         m[0].last_datagram_ns = 0;
       },
       0, "WJ2RV OK"},
      {"escape sequences in every text field",
       [](auto& h, auto* m) {
         std::memcpy(h.library_version, "\x1b]0;owned\x07\x1b[2J\x9b", 13);
         for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
           std::memset(m[i].group, '\x1b', sizeof m[i].group);  // no zero at its end
           std::memcpy(m[i].iface, "\r\n\x7f", 4);
           std::memcpy(m[i].source, "\x1b[31m", 6);
           std::memcpy(m[i].last_dump, "\x1b]52;c;aGk=\x07\xff", 14);
         }
         wj_stats_config& c = h.config;
         c.ini_load = ~std::uint64_t{0};
         c.key_count = 18;
         c.ignored_lines = 9;
         for (char* field : {c.ini_path, c.log_dir, c.stats_dir, c.dump_dir})
           std::memset(field, '\x1b', WJ_STATS_PATH_TEXT);  // no zero at their ends
         std::memset(c.ignored, '\x9b', sizeof c.ignored);
       },
       0, "WJ2RV OK"},
      {"counts, histograms and the configuration's codes at their ends",
       [](auto& h, auto* m) {
         for (std::uint64_t& b : m[0].datagram_ns.buckets) b = ~std::uint64_t{0};
         m[0].datagram_ns.count = m[0].datagram_ns.max_ns = ~std::uint64_t{0};
         m[0].kernel_drops = max;
         m[1].kernel_drops = min;
         m[0].clock_skew_s = min;
         m[1].market_date = min;
         m[1].market_time = max;
         wj::test::make_config_numbers_hostile(h.config);
       },
       0, "WJ2RV OK"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.set);
    for (const char* mode : {"--once", "--json", "--prometheus"}) {
      const auto r = stat(mode);
      EXPECT_EQ(r.status, 0) << mode << ": " << r.output;
      EXPECT_EQ(raw_bytes_in(r.output), "") << mode << ": " << r.output;
    }
    const auto check = stat("--check --max-heartbeat-age 2");
    EXPECT_EQ(check.status, c.check_status) << check.output;
    EXPECT_NE(check.output.find(c.check_words), std::string::npos) << check.output;
    EXPECT_EQ(raw_bytes_in(check.output), "") << check.output;
  }
}

// Anything but a regular file at the counters file's name: every mode
// ends at once with one clear line, the live view keeps trying, and
// --dump asks nothing.
TEST_F(HostileCounters, FifosDirectoriesAndLinksGiveOneClearLineAndNeverAHang) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".none", p); },
       "no counters file here"},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0644), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.make(path());
    for (const char* mode : {"--once", "--json", "--prometheus", "--dump"}) {
      const auto r = stat(mode);
      EXPECT_NE(r.output.find(c.words), std::string::npos) << mode << ": " << r.output;
      if (std::string(mode) == "--prometheus") {
        // An exposition is still written: the writer counts as down.
        EXPECT_EQ(r.status, 0) << mode << ": " << r.output;
        EXPECT_NE(r.output.find("\nwj2rv_up 0\n"), std::string::npos) << r.output;
      } else {
        EXPECT_EQ(r.status, 1) << mode << ": " << r.output;
      }
    }
    const auto check = stat("--check");
    EXPECT_EQ(check.status, 3) << check.output;
    EXPECT_EQ(check.output.rfind("WJ2RV UNKNOWN - ", 0), 0u) << check.output;
    // The live view: a line a second until stopped.
    const auto live = run_tool("timeout 2 " + std::string(WJ_STAT_PATH) + " '" + path() + "'");
    EXPECT_EQ(live.status, 124) << live.output;
    EXPECT_NE(live.output.find("; trying again every second"), std::string::npos) << live.output;
  }
}

}  // namespace
