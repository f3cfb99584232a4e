// The documents' samples show the counters file's layout version of
// include/wj2rv_stats.h and the project's version: every `layout N` and
// `layout version N` (wj2rv_stat's view, the prose about it), every
// `"version":N` (wj2rv_stat --json), every `library X.Y.Z` and
// `"library_version":"X.Y.Z"`, and every tool's `--version` line.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "doc_files.h"
#include "library_version.h"
#include "temp_dir.h"
#include "wj2rv_stats.h"

namespace {

using wj::docs::doc_lines;

struct Scan {
  int samples = 0;                 // version numbers seen
  std::vector<std::string> stale;  // "line N: `sample` (expected E)"
};

struct VersionPattern {
  std::regex pattern;  // group 1: the version shown
  std::string expected;
};

std::vector<VersionPattern> patterns(const std::string& layout, const std::string& library) {
  const std::string release = R"((\d+\.\d+\.\d+))";
  return {
      {std::regex(R"(\blayout (?:version )?(\d+)\b)"), layout},
      {std::regex(R"("version": ?(\d+))"), layout},
      {std::regex(R"(\blibrary )" + release), library},
      {std::regex(R"("library_version": ?")" + release + "\""), library},
      {std::regex(
           R"(^\s*(?:wj2rv_stat|wj2rv_quote_host|wj2rv_feed_sim|wj2rv_feed_dump)(?:\.exe)? )" +
           release + R"(\s*$)"),
       library},
  };
}

Scan scan(const std::string& text, const std::string& layout, const std::string& library) {
  Scan result;
  const auto checks = patterns(layout, library);
  for (const auto& line : doc_lines(text)) {
    for (const auto& check : checks) {
      // Runs over the written line, because samples mostly stand in code, which the prose leaves
      // out. Each pattern goes over the full line, so one line can give several samples, and stale
      // ones are listed by pattern first and then by position.
      for (std::sregex_iterator it(line.written.begin(), line.written.end(), check.pattern), end;
           it != end; ++it) {
        ++result.samples;
        // Versions are compared as text, so the number must be written exactly as expected.
        if ((*it)[1] != check.expected)
          result.stale.push_back("line " + std::to_string(line.number) + ": `" + it->str() +
                                 "` (expected " + check.expected + ")");
      }
    }
  }
  return result;
}

std::string layout_version() { return std::to_string(WJ_STATS_LAYOUT_VERSION); }

struct ScanCase {
  const char* name;
  const char* text;
  int samples;
  std::vector<std::string> stale;
};

// Against layout 3 and library 0.1.0.
const ScanCase scan_cases[] = {
    {"ViewHeaderOfTheLayout",
     "wj2rv_stat /opt/host/wjudp.stats  pid 1 (linux)  library 0.1.0  layout 3\n",
     2,
     {}},
    {"ViewHeaderOfAnOlderLayout",
     "```\nwj2rv_stat /opt/host/wjudp.stats  pid 1 (linux)  library 0.1.0  layout 1\n```\n",
     2,
     {"line 2: `layout 1` (expected 3)"}},
    {"JsonOfAnOlderLayoutAndLibrary",
     R"({"version":2,"pid":1,"library_version":"0.0.9","writer_platform":"linux"})",
     2,
     {"line 1: `\"version\":2` (expected 3)",
      "line 1: `\"library_version\":\"0.0.9\"` (expected 0.1.0)"}},
    {"ProseInInlineCode",
     "a header (magic `WJ2RVSTA`, `layout version 2`, sizes)\n",
     1,
     {"line 1: `layout version 2` (expected 3)"}},
    {"ToolVersionLines",
     "wj2rv_stat 0.1.0\nwj2rv_quote_host.exe 0.2.0\n",
     2,
     {"line 2: `wj2rv_quote_host.exe 0.2.0` (expected 0.1.0)"}},
    {"WordsThatAreNoSample",
     "a layout of 3 blocks; layout_version 7; versions 2 and 3; library 1.2; wj2rv_feed_sim 1.0 "
     "s\n",
     0,
     {}},
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class SampleScan : public testing::TestWithParam<ScanCase> {};

TEST_P(SampleScan, FindsEveryVersionAndNamesTheStaleOnes) {
  const ScanCase& c = GetParam();
  // Fixed versions are used here, so these cases stay valid when the real layout or project
  // version goes up.
  const Scan result = scan(c.text, "3", "0.1.0");
  EXPECT_EQ(result.samples, c.samples);
  EXPECT_EQ(result.stale, c.stale);
}

INSTANTIATE_TEST_SUITE_P(Texts, SampleScan, testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentSamples, ShowTheHeadersLayoutAndTheProjectsVersion) {
  int layout_samples = 0;
  for (const auto& document : wj::docs::documents(WJ_SOURCE_DIR)) {
    const Scan result = scan(wj::test::read_file(document), layout_version(), wj::library_version);
    // The sum takes in library versions as well as layout numbers.
    layout_samples += result.samples;
    for (const auto& stale : result.stale) ADD_FAILURE() << document.string() << ": " << stale;
  }
  // Without any sample the comparison would say nothing.
  EXPECT_GT(layout_samples, 0) << "no version sample found in the documents";
}

TEST(DocumentSamples, ReadmeShowsTheViewAndTheJson) {
  const std::string readme = wj::test::read_file(std::string(WJ_SOURCE_DIR) + "/README.md");
  std::string docs_text;
  for (const auto& document : wj::docs::documents(WJ_SOURCE_DIR))
    docs_text += wj::test::read_file(document);
  // Two spaces before and a line end after tie this to the header line of the view; a mention in
  // running prose would not do.
  EXPECT_NE(readme.find("  layout " + layout_version() + "\n"), std::string::npos)
      << "README.md: no wj2rv_stat view of layout " << layout_version();
  // The JSON sample may be in any of the documents, README.md included. The text must match
  // without a space after the colon, which is stricter than the pattern in patterns, where one is
  // allowed.
  EXPECT_NE(docs_text.find("{\"version\":" + layout_version() + ","), std::string::npos)
      << "no wj2rv_stat --json sample of layout " << layout_version();
}

}  // namespace
