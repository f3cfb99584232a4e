// One command-line convention across quote_host, feed_sim, feed_dump and
// wj2rv_stat: every message on standard error starts with the program's
// name; a bad command line exits 2, a failure at run time 1, --help and
// --version 0; numbers in messages are readable bounds, not twenty digits;
// wj2rv_stat --check keeps the plugin codes and always prints one line on
// standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stats/stats_file.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

struct ConventionCase {
  const char* name;
  const char* tool;  // a path
  const char* program;
  std::string arguments;  // "{dir}" is the test's directory
  int status;
  const char* message;    // a part of standard error ("": none expected)
  const char* out = "";   // the start of standard output, when it matters
  bool one_line = false;  // standard output is exactly one line
};

void PrintTo(const ConventionCase& c, std::ostream* out) { *out << c.name; }

class Convention : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(Convention, MessageStatusAndOutput) {
  const ConventionCase& c = GetParam();
  wj::test::TempDir dir;
  wj::test::write_file(dir.path() / "not-a-capture.pcap", "this is no capture\n");
  // A counters file as a layout 3 plug-in made it: its header says so.
  std::string old(WJ_STATS_FILE_SIZE, '\0');
  wj::stats::write_stats_header(old.data(), ::getpid(), 1'800'000'000'000'000'000);
  reinterpret_cast<wj_stats_header*>(old.data())->layout_version = 3;
  wj::test::write_file(dir.path() / "layout3.stats", old);
  const auto fill = [&dir](std::string text) {
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, dir.path().string());
    return text;
  };
  const std::string arguments = fill(c.arguments);
  const std::string message = fill(c.message);
  const std::string out = fill(c.out);
  const fs::path err = dir.path() / "stderr";
  const wj::test::ToolResult r =
      wj::test::run_tool(std::string(c.tool) + " " + arguments + " 2>'" + err.string() + "'");
  const std::string error = wj::test::read_file(err);
  EXPECT_EQ(r.status, c.status) << r.output << error;
  if (!message.empty()) {
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
  // Every line of standard error is the program's.
  std::size_t at = 0;
  while (at < error.size()) {
    const std::size_t end = error.find('\n', at);
    const std::string line = error.substr(at, end - at);
    EXPECT_EQ(line.rfind(std::string(c.program) + ": ", 0), 0u) << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // No bound of twenty digits but what the command line itself said.
  std::string bounds = error;
  std::istringstream words(arguments);
  for (std::string word; words >> word;) {
    for (std::size_t w = bounds.find(word); w != std::string::npos; w = bounds.find(word))
      bounds.erase(w, word.size());
  }
  EXPECT_FALSE(std::regex_search(bounds, std::regex("[0-9]{20}"))) << "unreadable bound: " << error;
  EXPECT_EQ(r.output.rfind(out, 0), 0u) << r.output;
  if (c.one_line) {
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Convention,
    ::testing::Values(
        // quote_host
        ConventionCase{"HostUnknownOption", WJ_QUOTE_HOST_PATH, "quote_host", "--nonsense", 2,
                       "quote_host: The following argument was not expected: --nonsense"},
        ConventionCase{"HostPluginMissing", WJ_QUOTE_HOST_PATH, "quote_host",
                       "--plugin {dir}/none.so --for 0", 1, "quote_host: cannot load"},
        ConventionCase{"HostVersion", WJ_QUOTE_HOST_PATH, "quote_host", "--version", 0, "",
                       "quote_host 0.", true},
        // feed_sim
        ConventionCase{"SimRateNegative", WJ_FEED_SIM_PATH, "feed_sim", "--rate -1", 2,
                       "feed_sim: --rate: -1 is not above 0 (see --help)"},
        ConventionCase{"SimCountNegative", WJ_FEED_SIM_PATH, "feed_sim", "--count -1", 2,
                       "feed_sim: --count: -1 is not a decimal integer (0 or more)"},
        ConventionCase{"SimDurationHuge", WJ_FEED_SIM_PATH, "feed_sim", "--duration 1e999", 2,
                       "feed_sim: --duration: 1e999 is not a finite number (0 or more)"},
        ConventionCase{"SimCaptureUnwritable", WJ_FEED_SIM_PATH, "feed_sim",
                       "-q --count 1 --pcap {dir}/no/such/dir.pcap", 1, "feed_sim: cannot write "},
        // Checked by the system when the sender binds, before anything is sent.
        ConventionCase{"SimSourceIpNotOfThisMachine", WJ_FEED_SIM_PATH, "feed_sim",
                       "-q --source-ip 192.0.2.1 --count 1", 1,
                       "feed_sim: bind 192.0.2.1: Cannot assign requested address"},
        ConventionCase{"SimVersion", WJ_FEED_SIM_PATH, "feed_sim", "--version", 0, "",
                       "feed_sim 0.", true},
        // feed_dump
        ConventionCase{"DumpNoCapture", WJ_FEED_DUMP_PATH, "feed_dump", "", 2,
                       "feed_dump: capture is required (see --help)"},
        ConventionCase{"DumpCaptureMissing", WJ_FEED_DUMP_PATH, "feed_dump", "{dir}/none.pcap", 2,
                       "feed_dump: capture: File does not exist"},
        ConventionCase{"DumpNotACapture", WJ_FEED_DUMP_PATH, "feed_dump",
                       "{dir}/not-a-capture.pcap", 1, "feed_dump: {dir}"},
        ConventionCase{"DumpRecordsUnwritable", WJ_FEED_DUMP_PATH, "feed_dump",
                       "--records {dir}/no/such/records {dir}/not-a-capture.pcap", 1,
                       "feed_dump: "},
        ConventionCase{"DumpVersion", WJ_FEED_DUMP_PATH, "feed_dump", "--version", 0, "",
                       "feed_dump 0.", true},
        // wj2rv_stat
        ConventionCase{"StatIdleNegative", WJ_STAT_PATH, "wj2rv_stat", "--once --max-idle -1", 2,
                       "wj2rv_stat: --max-idle: -1 is not 0 or more (see --help)"},
        ConventionCase{"StatStaleAfterZero", WJ_STAT_PATH, "wj2rv_stat", "--stale-after 0", 2,
                       "wj2rv_stat: --stale-after: 0 is not above 0"},
        ConventionCase{"StatDropsHuge", WJ_STAT_PATH, "wj2rv_stat",
                       "--max-drops 99999999999999999999", 2,
                       "wj2rv_stat: --max-drops: 99999999999999999999 is not 0 or more"},
        ConventionCase{"StatModesTogether", WJ_STAT_PATH, "wj2rv_stat", "--once --json", 2,
                       "wj2rv_stat: --once, --json, --prometheus, --check and --dump exclude"},
        ConventionCase{"StatConfigWithAMode", WJ_STAT_PATH, "wj2rv_stat", "--config --json", 2,
                       "wj2rv_stat: --config excludes --once, --json, --prometheus, --check and "
                       "--dump"},
        ConventionCase{"StatConfigNotAFolder", WJ_STAT_PATH, "wj2rv_stat", "--config {dir}/none", 1,
                       "wj2rv_stat: --config: {dir}/none is not a folder"},
        ConventionCase{"StatNoFile", WJ_STAT_PATH, "wj2rv_stat", "--once {dir}", 1,
                       "wj2rv_stat: {dir}/wjudp.stats: no counters file here"},
        ConventionCase{"StatJsonOfAForeignFile", WJ_STAT_PATH, "wj2rv_stat",
                       "--json {dir}/not-a-capture.pcap", 1, "wj2rv_stat: {dir}"},
        ConventionCase{"StatVersion", WJ_STAT_PATH, "wj2rv_stat", "--version", 0, "",
                       "wj2rv_stat 0.", true},
        ConventionCase{"StatShortVersion", WJ_STAT_PATH, "wj2rv_stat", "-V", 0, "", "wj2rv_stat 0.",
                       true},
        ConventionCase{"StatHelp", WJ_STAT_PATH, "wj2rv_stat", "-h", 0, "", "wj2rv_stat: "},
        // An exposition whatever the file: wj2rv_up 0.
        ConventionCase{"StatPrometheusNoFile", WJ_STAT_PATH, "wj2rv_stat", "--prometheus {dir}", 0,
                       "wj2rv_stat: {dir}/wjudp.stats: no counters file here", "# HELP wj2rv_up "},
        ConventionCase{"StatOutputWithoutPrometheus", WJ_STAT_PATH, "wj2rv_stat",
                       "--output {dir}/wj2rv.prom {dir}", 2,
                       "wj2rv_stat: --output requires --prometheus (see --help)"},
        ConventionCase{"StatPrometheusOutputUnwritable", WJ_STAT_PATH, "wj2rv_stat",
                       "--prometheus --output {dir}/no/such/wj2rv.prom {dir}", 1,
                       "wj2rv_stat: {dir}/no/such/"},
        // --check: the plugin's codes, one line on standard output always.
        ConventionCase{"CheckIdleNegative", WJ_STAT_PATH, "wj2rv_stat", "--check --max-idle -1", 3,
                       "wj2rv_stat: --max-idle: -1 is not 0 or more",
                       "WJ2RV UNKNOWN - wj2rv_stat: --max-idle: -1 is not 0 or more (see --help)",
                       true},
        ConventionCase{"CheckUnknownOption", WJ_STAT_PATH, "wj2rv_stat", "--check --nonsense", 3,
                       "--nonsense", "WJ2RV UNKNOWN - wj2rv_stat: ", true},
        ConventionCase{"CheckRangeBackwards", WJ_STAT_PATH, "wj2rv_stat",
                       "--check --idle-warn 20:10", 3, "'20:10' is not a range",
                       "WJ2RV UNKNOWN - wj2rv_stat: --idle-warn: '20:10' is not a range", true},
        ConventionCase{"CheckIntervalPastTimeout", WJ_STAT_PATH, "wj2rv_stat",
                       "--check --bad-warn 10 --interval 5 -t 2", 3,
                       "--interval must be shorter than --timeout",
                       "WJ2RV UNKNOWN - wj2rv_stat: --interval must be shorter", true},
        ConventionCase{"CheckDropsIntervalPastTimeout", WJ_STAT_PATH, "wj2rv_stat",
                       "--check --drops-warn 10 --interval 5 -t 2", 3,
                       "--interval must be shorter than --timeout",
                       "WJ2RV UNKNOWN - wj2rv_stat: --interval must be shorter", true},
        ConventionCase{"CheckMarketsUnknown", WJ_STAT_PATH, "wj2rv_stat", "--check --markets sh,SZ",
                       3, "'sh,SZ' is not a list of markets",
                       "WJ2RV UNKNOWN - wj2rv_stat: --markets: 'sh,SZ' is not a list of markets "
                       "(sh, sz, sh,sz)",
                       true},
        ConventionCase{"CheckMarketsTwice", WJ_STAT_PATH, "wj2rv_stat", "--check --markets sz,sz",
                       3, "'sz,sz' names sz twice",
                       "WJ2RV UNKNOWN - wj2rv_stat: --markets: 'sz,sz' names sz twice", true},
        ConventionCase{"CheckMarketsEmpty", WJ_STAT_PATH, "wj2rv_stat", "--check --markets ''", 3,
                       "--markets", "WJ2RV UNKNOWN - wj2rv_stat: --markets", true},
        ConventionCase{"CheckWithJson", WJ_STAT_PATH, "wj2rv_stat", "--check --json", 3,
                       "exclude each other", "WJ2RV UNKNOWN - ", true},
        ConventionCase{"CheckNoFile", WJ_STAT_PATH, "wj2rv_stat", "--check {dir}", 3, "",
                       "WJ2RV UNKNOWN - {dir}/wjudp.stats: no counters file here", true},
        ConventionCase{"CheckForeignFile", WJ_STAT_PATH, "wj2rv_stat",
                       "--check {dir}/not-a-capture.pcap", 3, "", "WJ2RV UNKNOWN - ", true},
        // An older layout is refused, in each mode's way.
        ConventionCase{"CheckOlderLayout", WJ_STAT_PATH, "wj2rv_stat",
                       "--check {dir}/layout3.stats", 3, "",
                       "WJ2RV UNKNOWN - {dir}/layout3.stats: counters file of layout version 3 "
                       "(an older plug-in's) / this wj2rv_stat reads version 6 only",
                       true},
        ConventionCase{"PrometheusOlderLayout", WJ_STAT_PATH, "wj2rv_stat",
                       "--prometheus {dir}/layout3.stats", 0, "(an older plug-in's)",
                       "# HELP wj2rv_up "},
        ConventionCase{"OnceOlderLayout", WJ_STAT_PATH, "wj2rv_stat", "--once {dir}/layout3.stats",
                       1, "wj2rv_stat: {dir}/layout3.stats: counters file of layout version 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// --prometheus --output: the exposition in the file, nothing on standard
// output, and the exit status 0 as on standard output.
TEST(StatPrometheusOutput, WritesTheFileInsteadOfStandardOutput) {
  wj::test::TempDir dir;
  const fs::path file = dir.path() / "wj2rv.prom";
  wj::test::write_file(file, "an older exposition\n");
  const wj::test::ToolResult r =
      wj::test::run_tool(std::string(WJ_STAT_PATH) + " --prometheus --output '" + file.string() +
                         "' '" + dir.path().string() + "' 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  const std::string written = wj::test::read_file(file);
  EXPECT_EQ(written.rfind("# HELP wj2rv_up ", 0), 0u) << written;
  EXPECT_NE(written.find("\nwj2rv_up 0\n"), std::string::npos) << written;
}

TEST(StatHelp, StatesTheQuantilesErrorBoundAndTheRanges) {
  const wj::test::ToolResult r = wj::test::run_tool(std::string(WJ_STAT_PATH) + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("wj2rv_stat: ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\nUsage: wj2rv_stat "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("within 12.5% of the true value"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("@N:M (inside N to M)"), std::string::npos) << r.output;
}

// A check that cannot finish (its file a FIFO no one writes, whose open
// would wait for ever) still gives its one UNKNOWN line in time.
TEST(StatCheckTimeout, GivesOneUnknownLineInTime) {
  wj::test::TempDir dir;
  const fs::path fifo = dir.path() / "wjudp.stats";
  ASSERT_EQ(wj::test::run_tool("mkfifo '" + fifo.string() + "'").status, 0);
  const auto start = std::chrono::steady_clock::now();
  const wj::test::ToolResult r = wj::test::run_tool(std::string(WJ_STAT_PATH) + " --check -t 1 '" +
                                                    dir.path().string() + "' 2>/dev/null");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(r.output.rfind("WJ2RV UNKNOWN - ", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
