// One command-line convention across wj2rv_quote_host, wj2rv_feed_sim, wj2rv_feed_dump and
// wj2rv_stat: every message on standard error starts with the program's
// name; a bad command line exits 2, a failure at run time 1, --help and
// --version 0; numbers in messages are readable bounds, not twenty digits;
// wj2rv_stat --check keeps the plugin codes and always prints one line on
// standard output. In every tool alike: -V is --version, which prints the
// version and then the licence; an unknown option is the fault reported,
// whatever else is wrong; the usage line names the program, not its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "library_version.h"
#include "stats/stats_file.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

// One run of one tool and what it must leave behind. The name becomes part of the GoogleTest name,
// so it must be unique and made of letters and digits. The placeholder {dir} is also replaced in
// message and out, because the tools quote paths in what they print.
struct ConventionCase {
  const char* name;
  const char* tool;  // a path
  const char* program;
  std::string arguments;  // "{dir}" is the test's directory
  int status;
  // An empty string only skips the search for a text. Whatever does appear on standard error must
  // still start with the program's name.
  const char* message;    // a part of standard error ("": none expected)
  // An empty string is a prefix of any output, so the default puts no condition on it.
  const char* out = "";   // the start of standard output, when it matters
  bool one_line = false;  // standard output is exactly one line
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a failed case,
// in place of the bytes of the struct.
void PrintTo(const ConventionCase& c, std::ostream* out) { *out << c.name; }

// Holds no state: each test gets its own directory in the body, so cases do not see each other's
// files.
class Convention : public ::testing::TestWithParam<ConventionCase> {};

// Prepares the two bad input files, fills in the directory, runs the tool with standard error sent
// to a file, then checks the status, the message, the prefix of each error line, the length of
// numbers and last the standard output.
TEST_P(Convention, MessageStatusAndOutput) {
  const ConventionCase& c = GetParam();
  wj::test::TempDir dir;
  // It exists but is no capture, so the tool has to open it to refuse it. That separates a failure
  // at run time (feed_dump exits 1) from a missing file, which is a bad command line (2).
  wj::test::write_file(dir.path() / "not-a-capture.pcap", "this is no capture\n");
  // A counters file as a layout 3 plug-in made it: its header says so.
  std::string old(WJ_STATS_FILE_SIZE, '\0');
  wj::stats::write_stats_header(old.data(), ::getpid(), 1'800'000'000'000'000'000);
  // Set after the header is written, so that 3 is the version that ends up in the file.
  reinterpret_cast<wj_stats_header*>(old.data())->layout_version = 3;
  wj::test::write_file(dir.path() / "layout3.stats", old);
  // Takes its argument by value, so it can edit the text in place and accepts the const char*
  // members as well.
  const auto fill = [&dir](std::string text) {
    // Searches from the start after each replacement until no placeholder is left. This ends
    // because the directory's path does not itself contain {dir}.
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, dir.path().string());
    return text;
  };
  const std::string arguments = fill(c.arguments);
  const std::string message = fill(c.message);
  const std::string out = fill(c.out);
  const fs::path err = dir.path() / "stderr";
  // The arguments are left unquoted so that the shell splits them into words. Standard error goes
  // to a file because run_tool() captures only standard output.
  const wj::test::ToolResult r =
      wj::test::run_tool(std::string(c.tool) + " " + arguments + " 2>'" + err.string() + "'");
  // The file is complete by now: run_tool() returns after pclose has waited for the command.
  const std::string error = wj::test::read_file(err);
  EXPECT_EQ(r.status, c.status) << r.output << error;
  if (!message.empty()) {
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
  // Every line of standard error is the program's.
  std::size_t at = 0;
  // An empty standard error passes without a single round. An empty line in the middle fails,
  // since it lacks the prefix too.
  while (at < error.size()) {
    const std::size_t end = error.find('\n', at);
    // For a last line without a newline, end is npos, and the huge length makes substr take the
    // rest of the text.
    const std::string line = error.substr(at, end - at);
    // rfind with position 0 looks only at the start of the line, so the program's name further
    // along does not count.
    EXPECT_EQ(line.rfind(std::string(c.program) + ": ", 0), 0u) << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // No bound of twenty digits but what the command line itself said.
  std::string bounds = error;
  std::istringstream words(arguments);
  // Works on a copy, so the failure text below still shows the whole message. In the case
  // StatDropsHuge the tool repeats the twenty nines from its command line; they are erased here
  // and do not count as an unreadable bound.
  for (std::string word; words >> word;) {
    for (std::size_t w = bounds.find(word); w != std::string::npos; w = bounds.find(word))
      bounds.erase(w, word.size());
  }
  // Twenty digits is the length of the largest 64-bit unsigned number, 18446744073709551615, which
  // a message would show if it printed a type's limit as its bound.
  EXPECT_FALSE(std::regex_search(bounds, std::regex("[0-9]{20}"))) << "unreadable bound: " << error;
  EXPECT_EQ(r.output.rfind(out, 0), 0u) << r.output;
  if (c.one_line) {
    // Must stop the test here: on an empty output size() - 1 wraps round to npos, which is also
    // what find returns, and the next line would pass.
    ASSERT_FALSE(r.output.empty());
    // The first newline has to be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Convention,
    ::testing::Values(
        // wj2rv_quote_host
        ConventionCase{"HostUnknownOption", WJ_QUOTE_HOST_PATH, "wj2rv_quote_host", "--nonsense", 2,
                       "wj2rv_quote_host: The following argument was not expected: --nonsense"},
        ConventionCase{"HostPluginMissing", WJ_QUOTE_HOST_PATH, "wj2rv_quote_host",
                       "--plugin {dir}/none.so --for 0", 1, "wj2rv_quote_host: cannot load"},
        // wj2rv_feed_sim
        ConventionCase{"SimRateNegative", WJ_FEED_SIM_PATH, "wj2rv_feed_sim", "--rate -1", 2,
                       "wj2rv_feed_sim: --rate: -1 is not above 0 (see --help)"},
        ConventionCase{"SimCountNegative", WJ_FEED_SIM_PATH, "wj2rv_feed_sim", "--count -1", 2,
                       "wj2rv_feed_sim: --count: -1 is not a decimal integer (0 or more)"},
        ConventionCase{"SimDurationHuge", WJ_FEED_SIM_PATH, "wj2rv_feed_sim", "--duration 1e999", 2,
                       "wj2rv_feed_sim: --duration: 1e999 is not a finite number (0 or more)"},
        ConventionCase{"SimCaptureUnwritable", WJ_FEED_SIM_PATH, "wj2rv_feed_sim",
                       "-q --count 1 --pcap {dir}/no/such/dir.pcap", 1,
                       "wj2rv_feed_sim: cannot write "},
        // Checked by the system when the sender binds, before anything is sent.
        ConventionCase{"SimSourceIpNotOfThisMachine", WJ_FEED_SIM_PATH, "wj2rv_feed_sim",
                       "-q --source-ip 192.0.2.1 --count 1", 1,
                       "wj2rv_feed_sim: bind 192.0.2.1: Cannot assign requested address"},
        // wj2rv_feed_dump
        ConventionCase{"DumpNoCapture", WJ_FEED_DUMP_PATH, "wj2rv_feed_dump", "", 2,
                       "wj2rv_feed_dump: capture is required (see --help)"},
        ConventionCase{"DumpCaptureMissing", WJ_FEED_DUMP_PATH, "wj2rv_feed_dump",
                       "{dir}/none.pcap", 2, "wj2rv_feed_dump: capture: File does not exist"},
        ConventionCase{"DumpNotACapture", WJ_FEED_DUMP_PATH, "wj2rv_feed_dump",
                       "{dir}/not-a-capture.pcap", 1, "wj2rv_feed_dump: {dir}"},
        ConventionCase{"DumpRecordsUnwritable", WJ_FEED_DUMP_PATH, "wj2rv_feed_dump",
                       "--records {dir}/no/such/records {dir}/not-a-capture.pcap", 1,
                       "wj2rv_feed_dump: "},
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

// ------------------------------------------------------------ every tool alike

struct ToolCase {
  const char* program;
  const char* tool;  // a path, as the tests run it
  // A fault of the tool's own besides an unknown option, which CLI11 would
  // report first: a value its check refuses, a capture that is not there.
  const char* other_fault;
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.program; }

const ToolCase tool_cases[] = {
    {"wj2rv_quote_host", WJ_QUOTE_HOST_PATH, "--calls -1"},
    {"wj2rv_feed_sim", WJ_FEED_SIM_PATH, "--rate -1"},
    {"wj2rv_feed_dump", WJ_FEED_DUMP_PATH, "{dir}/none.pcap"},
    {"wj2rv_stat", WJ_STAT_PATH, "--max-idle -1"},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The project's copyright and licence as LICENSE states them: its first line,
// and the licence's title ("Apache License") with its version ("Version 2.0,
// January 2004" without the date).
struct Licence {
  std::string copyright, name;
};

Licence project_licence() {
  const std::vector<std::string> lines =
      lines_of(wj::test::read_file(fs::path(WJ_SOURCE_DIR) / "LICENSE"));
  std::vector<std::string> heading;
  for (std::size_t i = 1; i < lines.size() && heading.size() < 2; ++i) {
    const std::size_t from = lines[i].find_first_not_of(' ');
    if (from != std::string::npos) heading.push_back(lines[i].substr(from));
  }
  if (lines.empty() || heading.size() < 2) return {};
  return {lines[0], heading[0] + ", " + heading[1].substr(0, heading[1].find(','))};
}

class EveryTool : public ::testing::TestWithParam<ToolCase> {
 protected:
  wj::test::ToolResult run(const std::string& arguments) {
    std::string filled = arguments;
    for (std::size_t at = filled.find("{dir}"); at != std::string::npos; at = filled.find("{dir}"))
      filled.replace(at, 5, dir_.path().string());
    return wj::test::run_tool(std::string(GetParam().tool) + " " + filled + " 2>'" +
                              error_file().string() + "'");
  }
  std::string error() const { return wj::test::read_file(error_file()); }

 private:
  fs::path error_file() const { return dir_.path() / "stderr"; }
  wj::test::TempDir dir_;
};

TEST_P(EveryTool, ShortVersionIsTheVersion) {
  const wj::test::ToolResult longer = run("--version");
  const wj::test::ToolResult shorter = run("-V");
  EXPECT_EQ(shorter.status, 0) << error();
  EXPECT_EQ(shorter.output, longer.output);
  EXPECT_EQ(lines_of(shorter.output).at(0),
            std::string(GetParam().program) + " " + wj::library_version);
}

TEST_P(EveryTool, VersionEndsWithTheLicence) {
  const Licence licence = project_licence();
  ASSERT_FALSE(licence.copyright.empty()) << "LICENSE has no copyright line and title";
  const wj::test::ToolResult r = run("--version");
  EXPECT_EQ(r.status, 0) << error();
  const std::vector<std::string> lines = lines_of(r.output);
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0], std::string(GetParam().program) + " " + wj::library_version);
  EXPECT_EQ(lines[1].rfind(licence.copyright, 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(licence.name), std::string::npos)
      << lines[1] << " does not name " << licence.name;
  EXPECT_EQ(error(), "");
}

TEST_P(EveryTool, UnknownOptionIsTheFaultReported) {
  const std::string expected = std::string(GetParam().program) +
                               ": The following argument was not expected: --bogus (see --help)\n";
  for (const std::string& arguments : {std::string("--bogus ") + GetParam().other_fault,
                                       std::string(GetParam().other_fault) + " --bogus"}) {
    SCOPED_TRACE(arguments);
    const wj::test::ToolResult r = run(arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(error(), expected);
    EXPECT_EQ(r.output, "");
  }
  // The other fault alone is reported as itself.
  const wj::test::ToolResult alone = run(GetParam().other_fault);
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(error().find("--bogus"), std::string::npos) << error();
  EXPECT_EQ(error().rfind(std::string(GetParam().program) + ": ", 0), 0u) << error();
}

TEST_P(EveryTool, UsageNamesTheProgramNotItsPath) {
  ASSERT_NE(std::string(GetParam().tool).find('/'), std::string::npos) << "run by its path";
  const wj::test::ToolResult r = run("--help");
  EXPECT_EQ(r.status, 0) << error();
  const std::string usage = wj::test::line_starting(r.output, "Usage: ");
  EXPECT_EQ(usage.rfind("Usage: " + std::string(GetParam().program) + " [OPTIONS]", 0), 0u)
      << usage;
}

// --help as help2man reads it into the man page: each option line names its
// value without CLI11's type tags, and its description stands two spaces
// off and does not start with '-' (help2man would take it for more of the
// option); a continuation line sits under the descriptions; no line is
// wider than 79 columns.
TEST_P(EveryTool, HelpReadsAsOneParagraphPerOptionWithoutTypeTags) {
  const wj::test::ToolResult r = run("--help");
  ASSERT_EQ(r.status, 0) << error();
  const std::regex type_tag(R"(\b(TEXT|UINT|INT|FLOAT|NUMBER|BOOLEAN|REQUIRED|Needs|Excludes)\b)");
  const std::regex option_line(R"(^  -\S.*)");
  const std::regex with_description(R"(^  (-\S.*?)  +(\S.*)$)");
  constexpr std::size_t description_column = 30;
  std::size_t options = 0;
  for (const std::string& line : lines_of(r.output)) {
    EXPECT_LE(line.size(), 79u) << line;
    std::smatch parts;
    if (std::regex_match(line, option_line)) {
      ++options;
      const std::string left =
          std::regex_match(line, parts, with_description) ? parts[1].str() : line;
      EXPECT_FALSE(std::regex_search(left, type_tag)) << line;
      if (parts.size() > 2 && parts[2].matched) {
        EXPECT_NE(parts[2].str().front(), '-') << line;
        EXPECT_EQ(line.find(parts[2].str()), description_column) << line;
      }
    } else if (!line.empty() && line.front() == ' ') {
      // An argument's line, or a description's continuation.
      const std::size_t indent = line.find_first_not_of(' ');
      EXPECT_TRUE(indent == 2 || indent == description_column) << line;
    }
  }
  EXPECT_GT(options, 2u) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Tools, EveryTool, ::testing::ValuesIn(tool_cases),
                         [](const auto& info) { return std::string(info.param.program); });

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

// Checks that the help goes to standard output, with a line starting with the usage, and that it
// still states the error bound and the form of a range that excludes its inside.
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
  // Given a directory, the tool looks for a file of this name in it, as the StatNoFile case shows,
  // so the FIFO must be called this to be opened.
  const fs::path fifo = dir.path() / "wjudp.stats";
  // Has to be an ASSERT: without the FIFO the tool would report a missing file, also with status 3
  // and one UNKNOWN line, and the test would pass without any waiting.
  ASSERT_EQ(wj::test::run_tool("mkfifo '" + fifo.string() + "'").status, 0);
  // The steady clock is not moved by changes to the system time, so the duration holds even if the
  // clock is set during the run.
  const auto start = std::chrono::steady_clock::now();
  // The option -t 1 sets the tool's own time limit. Nothing here kills the tool: if it did not
  // give up, run_tool() would go on reading and the test would hang.
  const wj::test::ToolResult r = wj::test::run_tool(std::string(WJ_STAT_PATH) + " --check -t 1 '" +
                                                    dir.path().string() + "' 2>/dev/null");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 3) << r.output;
  // Also catches an empty output, which the newline check below would let through.
  EXPECT_EQ(r.output.rfind("WJ2RV UNKNOWN - ", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  // Well above the one second asked for, to leave room for starting the shell and the tool on a
  // busy machine.
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
