// The README's first command: scripts/demo.sh, from a copy of the source tree
// without any build, builds the plug-in and its tools alone, showing its
// progress, and runs to its summary with no record lost and the live host's
// counters. It binds the default feed ports, so it runs in a network
// namespace of its own (as root), where no other test or program holds them;
// and with --no-install, since what it builds with is installed already (a
// test installs nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host_process.h"
#include "private_network.h"
#include "tool_run.h"

namespace {

using wj::test::run_tool;
using wj::test::TempDir;

TEST(Demo, RunsFromACleanTreeToASummaryWithNothingLost) {
  ASSERT_EQ(wj::test::enter_private_network(), "") << "no private network namespace";
  TempDir dir;
  const std::string tree = (dir.path() / "tree").string();
  const auto copied = run_tool("mkdir '" + tree +
                               "' && tar -C '" WJ_SOURCE_DIR
                               "' --exclude=./build --exclude=./.git"
                               " -cf - . | tar -C '" +
                               tree + "' -xf - 2>&1");
  ASSERT_EQ(copied.status, 0) << copied.output;

  // apt-get, sudo and dpkg-query (install-deps.sh's first call) refuse: a
  // demo that tried to install would end there.
  const std::filesystem::path guard = dir.path() / "no-install";
  std::filesystem::create_directory(guard);
  for (const char* program : {"apt-get", "sudo", "dpkg-query"}) {
    wj::test::write_file(guard / program,
                         "#!/bin/sh\necho \"demo_test: $0 called: a test installs nothing\" >&2\n"
                         "exit 97\n");
    std::filesystem::permissions(guard / program, std::filesystem::perms::owner_all);
  }

  const auto demo = run_tool("cd '" + tree + "' && PATH='" + guard.string() +
                             "':\"$PATH\" bash scripts/demo.sh --seconds 3 --no-install 2>&1");
  ASSERT_EQ(demo.status, 0) << demo.output;
  // Its build shows a line per source file as it goes, and builds no tests.
  const auto built = demo.output.find("=== Built in ");
  ASSERT_NE(built, std::string::npos) << demo.output;
  EXPECT_NE(demo.output.rfind("] WJ2RV_Level2/plugin_export.cpp\n", built), std::string::npos)
      << demo.output;
  EXPECT_NE(demo.output.rfind("] Built target wj2rv_quote_host\n", built), std::string::npos)
      << demo.output;
  std::vector<std::string> test_programs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree + "/build")) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with("_test"))
      test_programs.push_back(entry.path().string());
  }
  EXPECT_EQ(test_programs, std::vector<std::string>{}) << "the demo built tests";
  EXPECT_NE(demo.output.find("wj2rv_quote_host: 1.0 s deliveries="), std::string::npos)
      << demo.output;
  EXPECT_NE(demo.output.find("\nSH6"), std::string::npos) << "an SH quote line";
  EXPECT_NE(demo.output.find("\nSZ"), std::string::npos) << "an SZ quote line";
  const std::string sent = wj::test::line_starting(
      demo.output.substr(demo.output.find("=== Summary")), "  datagrams sent:");
  ASSERT_NE(sent, "") << demo.output;
  EXPECT_NE(demo.output.find("  records lost:                  0\n"), std::string::npos)
      << demo.output;
  EXPECT_NE(demo.output.find("no record lost."), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("  dropped by the kernel:         SH "), std::string::npos)
      << demo.output;
  // It ends with the live host's counters: the view, the monitoring-plugin
  // check and the Prometheus exposition, in that order.
  const auto stat = demo.output.find("=== wj2rv_stat --once ");
  ASSERT_NE(stat, std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("LIVE", stat), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("  SZ  port 10003", stat), std::string::npos) << demo.output;
  const auto check = demo.output.find("=== wj2rv_stat --check ", stat);
  ASSERT_NE(check, std::string::npos) << demo.output;
  const auto prometheus = demo.output.find("=== wj2rv_stat --prometheus ", check);
  ASSERT_NE(prometheus, std::string::npos) << demo.output;
  const std::string checked = demo.output.substr(check, prometheus - check);
  EXPECT_NE(checked.find("(exit status 0:"), std::string::npos) << checked;
  EXPECT_NE(wj::test::line_starting(checked, "  WJ2RV OK - sh "), "") << checked;
  EXPECT_NE(wj::test::line_starting(checked, "  sh: port 10004, "), "") << checked;
  EXPECT_NE(wj::test::line_starting(checked, "  sz: port 10003, "), "") << checked;

  // The exposition is the live host's, and counts the records the summary
  // counted.
  const std::string exposition = demo.output.substr(prometheus);
  EXPECT_NE(exposition.find("\n  wj2rv_up 1\n"), std::string::npos) << exposition;
  std::smatch summed;
  ASSERT_TRUE(std::regex_search(demo.output, summed,
                                std::regex("records delivered: +SH +([0-9]+) +SZ +([0-9]+)")))
      << demo.output;
  for (const auto& [market, count] : {std::pair{std::string("sh"), summed[1].str()},
                                      std::pair{std::string("sz"), summed[2].str()}}) {
    const std::string sample =
        "  wj2rv_records_delivered_total{market=\"" + market + "\"} " + count + "\n";
    EXPECT_NE(exposition.find(sample), std::string::npos) << sample << exposition;
  }
}

}  // namespace
