// The flight recorder of the Windows build under Wine (recorder_probe.exe):
// its writer thread writes the same dump as on Linux, named by the local time
// of the trigger; a directory that is not there gives the warning and no
// file; its sweep leaves the parts it holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "numbered_frames.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace wj::test;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Wine's drive Z: is the Linux root.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

// The probe's exit status and output (standard error too), with the line
// ends of Windows' text mode made "\n". The output goes to a file, not a
// pipe: Wine's own processes, started by the first program of a prefix,
// inherit the probe's handles and would hold a pipe open after it ends.
ToolResult run_probe(const fs::path& dir, const fs::path& output) {
  const std::string prefix = env_or("WJ_WINEPREFIX", WJ_WINEPREFIX);
  ToolResult run =
      run_tool((prefix.empty() ? "" : "WINEPREFIX='" + prefix + "' ") + "WINEDEBUG=-all '" +
               env_or("WJ_WINE", WJ_WINE) + "' '" + WJ_RECORDER_PROBE + "' '" + windows_path(dir) +
               "' >'" + output.string() + "' 2>&1 </dev/null");
  run.output = read_file(output);
  std::erase(run.output, '\r');
  return run;
}

std::string expected_name() {
  const std::time_t t = static_cast<std::time_t>(base_ns / ns_per_second);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, "wjudp-sh-%Y%m%d-%H%M%S-bad_header.pcapng", &parts);
  return text;
}

TEST(RecorderUnderWine, WritesTheDumpAsOnLinux) {
  TempDir dir;
  TempDir out;
  const ToolResult run = run_probe(dir.path(), out.path() / "probe.txt");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string name = expected_name();
  EXPECT_EQ(run.output, "written " + name + "\n");

  Pcapng capture;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / name, capture));
  EXPECT_EQ(capture.link_type, 101);
  EXPECT_EQ(capture.tsresol, 9);
  const std::string comment =
      "bad_header: a datagram whose first byte is not '#'; log: 20261223 10:15:00 "
      "(read_sh)收到错误数据包[包头=X],重置接收缓冲";
  EXPECT_EQ(capture.section_comment, comment);
  ASSERT_EQ(capture.frames.size(), 40u);
  for (std::size_t i = 0; i < capture.frames.size(); ++i) {
    expect_frame_of(capture.frames[i], 18 + static_cast<int>(i));
    EXPECT_EQ(capture.frames[i].has_comment, i == 31);
  }
  EXPECT_EQ(capture.frames[31].comment, comment);
}

TEST(RecorderUnderWine, MissingDirectoryWarnsAndWritesNothing) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const ToolResult run = run_probe(missing, dir.path() / "probe.txt");
  EXPECT_EQ(run.status, 1) << run.output;
  const std::string name = expected_name();
  EXPECT_NE(run.output.find("failed " + name + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(windows_path(missing / name) + ": No such file or directory"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(missing));
}

// Two hosts in one directory dump the same market, second and trigger at
// once: both dumps are written, whole, under names of their own (the second
// with its writer's process id), and no part file is left.
TEST(RecorderUnderWine, TwoHostsInOneDirectoryKeepBothDumps) {
  TempDir dir;
  TempDir out;
  const std::string prefix = env_or("WJ_WINEPREFIX", WJ_WINEPREFIX);
  const std::string probe = (prefix.empty() ? "" : "WINEPREFIX='" + prefix + "' ") +
                            "WINEDEBUG=-all '" + env_or("WJ_WINE", WJ_WINE) + "' '" +
                            WJ_RECORDER_PROBE + "' '" + windows_path(dir.path()) + "'";
  const fs::path first = out.path() / "first.txt";
  const fs::path second = out.path() / "second.txt";
  const ToolResult run = run_tool("(" + probe + " >'" + first.string() + "' 2>&1 </dev/null & " +
                                  probe + " >'" + second.string() + "' 2>&1 </dev/null; wait)");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string outputs[2] = {read_file(first), read_file(second)};
  std::string names[2];
  for (int i = 0; i < 2; ++i) {
    std::erase(outputs[i], '\r');
    ASSERT_TRUE(outputs[i].starts_with("written ")) << outputs[i];
    names[i] = outputs[i].substr(8, outputs[i].find('\n') - 8);
  }
  EXPECT_NE(names[0], names[1]);
  const std::string plain = expected_name();
  const std::string stem = plain.substr(0, plain.size() - 7);  // without ".pcapng"
  for (const std::string& name : names) {
    EXPECT_TRUE(name == plain || (name.starts_with(stem + "-") && name.ends_with(".pcapng")))
        << name;
    Pcapng capture;
    ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / name, capture));
    EXPECT_EQ(capture.frames.size(), 40u) << name;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
  EXPECT_EQ(files, 2u);
}

// The sweep of the Windows build: a part its writer's handle holds stays,
// old as it is, until the handle closes; an unheld old part goes, a young
// one stays; of the dumps the oldest by its last write goes, and the name
// in the future pins nothing; a renamed copy is never counted or removed.
TEST(RecorderUnderWine, SweepLeavesHeldPartsAndRemovesOnlyItsOwnDumps) {
  TempDir dir;
  TempDir out;
  const std::string prefix = env_or("WJ_WINEPREFIX", WJ_WINEPREFIX);
  const fs::path output = out.path() / "sweep.txt";
  ToolResult run =
      run_tool((prefix.empty() ? "" : "WINEPREFIX='" + prefix + "' ") + "WINEDEBUG=-all '" +
               env_or("WJ_WINE", WJ_WINE) + "' '" + WJ_RECORDER_PROBE + "' --sweep '" +
               windows_path(dir.path()) + "' >'" + output.string() + "' 2>&1 </dev/null");
  run.output = read_file(output);
  std::erase(run.output, '\r');
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "held: 5 bytes\n"
            "kept wjudp-sh-20200101-000002-cut.pcapng.1.part\n"
            "removed wjudp-sh-20200101-000003-cut.pcapng.1.part\n"
            "kept wjudp-sh-20200101-000004-cut.pcapng.1.part\n"
            "removed wjudp-sh-20200101-000005-cut.pcapng\n"
            "kept wjudp-sh-20200101-000006-cut.kept.pcapng\n"
            "kept wjudp-sh-99991231-235959-cut.pcapng\n"
            "released: removed wjudp-sh-20200101-000002-cut.pcapng.1.part\n");
}

}  // namespace
