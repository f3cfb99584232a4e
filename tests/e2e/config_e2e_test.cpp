// wj2rv_stat --config: zqtsvr.ini as the plug-in reads it, each key's value
// and source, every line it ignores, in the Linux build and (WJ_HOST_KIND=
// wine) the Windows build; the plug-in's own line per ignored key; and the
// same facts in a running host's counters file, as wj2rv_stat's view and
// JSON show them.
// The keys and the section's other lines (config_keys.h) have no test file
// of their own: they are tested here; the folder keys through read_config
// in platform/host_paths_test.cpp.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::TempDir;
using wj::test::udp_port_bound;

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The Windows C runtime writes "\n" as "\r\n".
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

struct ConfigRun {
  int status = -1;
  std::string output;
  std::string errors;
};

// wj2rv_stat of the platform under test, copied into `dir` and run there.
ConfigRun run_config(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path stat = host_platform().wine
                            ? host_platform().host_program.parent_path() / "wj2rv_stat.exe"
                            : fs::path(WJ_STAT_PATH);
  fs::copy_file(stat, dir / stat.filename(), fs::copy_options::overwrite_existing);
  const std::string program = stat.filename().string();
  const wj::test::RunOutcome out =
      wj::test::run_host_program(dir, program, args, std::chrono::seconds(60));
  ConfigRun run;
  if (!out.timed_out && WIFEXITED(out.status)) run.status = WEXITSTATUS(out.status);
  run.output = read_text(dir / (program + ".stdout.txt"));
  run.errors = out.standard_error;
  return run;
}

struct ConfigCase {
  const char* name;
  const char* ini;  // nullptr: no zqtsvr.ini
  int status;
  std::vector<std::string> lines;   // each a whole line of the output
  std::vector<std::string> absent;  // found nowhere in the output
};

class ConfigView : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigView, ListsKeysSourcesAndIgnoredLines) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  if (c.ini != nullptr) write_file(dir.path() / "zqtsvr.ini", c.ini);
  const ConfigRun run = run_config(dir.path(), {"--config", "."});
  EXPECT_EQ(run.status, c.status) << run.output << run.errors;
  for (const std::string& line : c.lines)
    EXPECT_EQ(count_of("\n" + run.output, "\n" + line + "\n"), 1u) << line << "\n" << run.output;
  for (const std::string& text : c.absent)
    EXPECT_EQ(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  // Every key the plug-in reads is listed, once.
  for (const char* key : {"WJ_UDP_PORT_SH=", "WJ_UDP_RCVBUF=", "WJ_UDP_REJOIN_S=",
                          "WJ_UDP_SOURCE_SZ=", "WJ_UDP_DUMP_DIR="})
    EXPECT_EQ(count_of("\n" + run.output, std::string("\n") + key), 1u) << key << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigView,
    ::testing::Values(
        ConfigCase{"MissingFile",
                   nullptr,
                   0,
                   {"WJ_UDP_PORT_SH=10004 (default)", "WJ_UDP_PORT_SZ=10003 (default)",
                    "WJ_UDP_STATS=on (default)"},
                   {"ignored:", " read ("}},
        ConfigCase{"UnknownKey",
                   "[HQDATABASE_EX]\nWJ_UDP_PROT_SH=10005\n",
                   1,
                   {"WJ_UDP_PORT_SH=10004 (default)",
                    "ignored: WJ_UDP_PROT_SH=10005: not a key the plug-in reads; ignored"},
                   {}},
        ConfigCase{"NoDigits",
                   "[HQDATABASE_EX]\nWJ_UDP_PORT_SZ=abc\n",
                   1,
                   {"WJ_UDP_PORT_SZ=0 (file)", "ignored: WJ_UDP_PORT_SZ=abc: no digits; read as 0"},
                   {}},
        ConfigCase{"FileValues",
                   "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=0x2716\nWJ_UDP_RECORDER=8\nWJ_UDP_DUMP_MB=2\n"
                   "WJ_UDP_GROUP_SH=239.1.2.3\n[OTHER]\nWJ_UDP_PROT_SZ=1\n",
                   0,
                   {"WJ_UDP_PORT_SH=10006 (file)", "WJ_UDP_RECORDER=8 (file)",
                    "WJ_UDP_DUMP_MB=2 (file)", "WJ_UDP_DUMPS_MB=256 (default)",
                    "WJ_UDP_GROUP_SH=239.1.2.3 (file)", "WJ_UDP_GROUP_SZ=(none) (default)"},
                   {"ignored:", "WJ_UDP_PROT_SZ"}},
        ConfigCase{"OutOfRangeFallsBack",
                   "[HQDATABASE_EX]\nWJ_UDP_LOG_MB=0\nWJ_UDP_RECORDER=-5\n",
                   1,
                   {"WJ_UDP_LOG_MB=1024 (default: the file's 0 is not used)",
                    "WJ_UDP_RECORDER=0 (default: the file's -5 is not used)"},
                   {}},
        ConfigCase{
            "RepeatedBareAndForeign",
            "[HQDATABASE_EX]\nHOST_KEY=1\nWJ_UDP_STATS=0\nWJ_UDP_STATS=1\nWJ_UDP_RCVBUF\n",
            1,
            {"WJ_UDP_STATS=off (file)",
             "ignored: WJ_UDP_STATS=1: repeated; only the first line of a key counts",
             "ignored: WJ_UDP_RCVBUF: not key=value; ignored", "WJ_UDP_RCVBUF=8388608 (default)"},
            {"HOST_KEY"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigView, FolderFromTheEnvironment) {
  TempDir dir;
  fs::create_directory(dir.path() / "conf");
  write_file(dir.path() / "conf" / "zqtsvr.ini", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=10007\n");
  // Relative, so that both builds take it from the folder the tool runs in.
  ASSERT_EQ(::setenv("WJ2RV_LEVEL2_DIR", "conf", 1), 0);
  const ConfigRun run = run_config(dir.path(), {"--config"});
  ::unsetenv("WJ2RV_LEVEL2_DIR");
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("conf (WJ2RV_LEVEL2_DIR)\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\nWJ_UDP_PORT_SH=10007 (file)\n"), std::string::npos) << run.output;
}

TEST(ConfigView, NotAFolderFails) {
  TempDir dir;
  const ConfigRun run = run_config(dir.path(), {"--config", "no-such-folder"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("wj2rv_stat: --config: no-such-folder is not a folder"),
            std::string::npos)
      << run.errors;
}

// The plug-in logs one line per ignored key at its start, and none for the
// lines it uses or leaves to the host.
TEST(ConfigLines, PluginLogsEachIgnoredLineOnce) {
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  HostProcess host(dir.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + std::to_string(sh) +
                                   "\nWJ_UDP_PORT_SZ=" + std::to_string(sz) +
                                   "\nWJ_UDP_PROT_SH=10005\nWJ_UDP_RCVBUF=big\nHOST_KEY=x\n"
                                   "WJ_UDP_STATS=1\nWJ_UDP_STATS=1\n");
  host.start({"--quiet"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }))
      << host.standard_error();
  const std::string err = host.standard_error();
  EXPECT_EQ(count_of(err,
                     "[HQDATABASE_EX] WJ_UDP_PROT_SH=10005: not a key the plug-in reads; "
                     "ignored" +
                         host_platform().line_end),
            1u)
      << err;
  EXPECT_EQ(count_of(err,
                     "[HQDATABASE_EX] WJ_UDP_STATS=1: repeated; only the first line of a "
                     "key counts"),
            1u)
      << err;
  // Read as 0, which is also how a market is left closed on purpose: not
  // logged (wj2rv_stat --config lists it).
  EXPECT_EQ(err.find("WJ_UDP_RCVBUF"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "[HQDATABASE_EX]"), 2u) << err;
  EXPECT_TRUE(host.running());
}

// A path as the plug-in under test names it: Wine's drive Z: is the Linux
// root.
std::string plugin_path(const fs::path& path) {
  if (!host_platform().wine) return path.string();
  std::string text = "Z:" + path.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

// `text` as wj2rv_stat writes a text of the file, in its view and in JSON
// alike here: a backslash doubled.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// `text` with each {name} of `values` replaced.
std::string expand(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

struct LiveCase {
  const char* name;
  const char* ini;       // after the port keys; nullptr: no zqtsvr.ini, so the default ports
  bool folder_variable;  // the host's folder named by WJ2RV_LEVEL2_DIR
  // Whole lines of the view, and texts of the JSON's "configuration", with
  // {ini}, {dir}, {sep}, {sh} and {sz} expanded; texts in neither.
  std::vector<std::string> lines;
  std::vector<std::string> json;
  std::vector<std::string> absent;
};

void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

class LiveConfiguration : public ::testing::TestWithParam<LiveCase> {};

// The host's own counters file tells what it read: its zqtsvr.ini or why
// none, where each key's value came from, the lines it ignored.
TEST_P(LiveConfiguration, TheViewAndJsonOfARunningHostShowWhatItUses) {
  const LiveCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const bool ini = c.ini != nullptr;
  const std::uint16_t sh = ini ? free_udp_port() : 10004;
  const std::uint16_t sz = ini ? free_udp_port() : 10003;
  if (!ini) {
    ASSERT_FALSE(udp_port_bound(sh) || udp_port_bound(sz)) << "a default port is taken";
  }
  HostProcess host(dir.path(), ini ? feed_ports_ini(sh, sz, c.ini) : "");
  if (c.folder_variable) {
    ASSERT_EQ(::setenv("WJ2RV_LEVEL2_DIR", plugin_path(dir.path()).c_str(), 1), 0);
  }
  host.start({"--quiet"});
  ::unsetenv("WJ2RV_LEVEL2_DIR");
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }))
      << host.standard_error();
  const std::vector<std::pair<std::string, std::string>> values = {
      {"ini", escaped(plugin_path(dir.path() / "zqtsvr.ini"))},
      {"dir", escaped(plugin_path(dir.path()))},
      {"sh", std::to_string(sh)},
      {"sz", std::to_string(sz)},
      {"sep", host_platform().wine ? "\\\\" : "/"}};

  const ConfigRun view = run_config(dir.path(), {"--once", "."});
  ASSERT_EQ(view.status, 0) << view.output << view.errors;
  for (const std::string& line : c.lines) {
    const std::string want = expand(line, values);
    EXPECT_EQ(count_of("\n" + view.output, "\n" + want + "\n"), 1u) << want << "\n" << view.output;
  }
  const ConfigRun json = run_config(dir.path(), {"--json", "."});
  ASSERT_EQ(json.status, 0) << json.output << json.errors;
  const auto at = json.output.find(",\"configuration\":{");
  ASSERT_NE(at, std::string::npos) << json.output;
  const std::string part = json.output.substr(at);
  for (const std::string& text : c.json) {
    const std::string want = expand(text, values);
    EXPECT_NE(part.find(want), std::string::npos) << want << "\n" << part;
  }
  for (const std::string& text : c.absent) {
    EXPECT_EQ(view.output.find(text), std::string::npos) << text << "\n" << view.output;
    EXPECT_EQ(part.find(text), std::string::npos) << text << "\n" << part;
  }
  EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveConfiguration,
    ::testing::Values(
        LiveCase{"UnknownKeyNoDigitsAndSetKeys",
                 "WJ_UDP_PROT_SH=10005\nWJ_UDP_RCVBUF=big\nWJ_UDP_LOG_MB=0\nHOST_KEY=1\n",
                 false,
                 {"configuration  {ini}  (the host program's folder)",
                  "  WJ_UDP_PORT_SH={sh} (file)", "  WJ_UDP_PORT_SZ={sz} (file)",
                  "  WJ_UDP_RCVBUF=0 (file)", "  WJ_UDP_STATS=on (default)",
                  "  WJ_UDP_LOG_MB=1024 (default: the file's value is not used)",
                  "  WJ_UDP_DUMP_MB=(not read: no flight recorder) (default)",
                  "  WJ_UDP_GROUP_SZ=(none) (default)", "  WJ_UDP_LOG_DIR={dir} (default)",
                  "  ignored   2 lines of [HQDATABASE_EX]",
                  "    WJ_UDP_PROT_SH: not a key the plug-in reads; ignored",
                  "    WJ_UDP_RCVBUF: no digits; read as 0"},
                 {"\"ini_load\":\"read\",\"ini_error\":0,\"ini_path\":\"{ini}\"",
                  "\"folder_from\":\"host_program\",\"key_count\":18,",
                  "\"keys_in_file\":[\"WJ_UDP_PORT_SH\",\"WJ_UDP_PORT_SZ\",\"WJ_UDP_RCVBUF\","
                  "\"WJ_UDP_LOG_MB\"],\"keys_refused\":[\"WJ_UDP_LOG_MB\"]",
                  "\"stats\":1,\"dump_mb\":0,\"dumps_mb\":0,\"log_mb\":1024,\"rejoin_s\":0,",
                  "\"log_dir\":\"{dir}\",\"stats_dir\":\"{dir}\",\"dump_dir\":\"{dir}\"",
                  "\"ignored_lines\":2,\"ignored\":[\"WJ_UDP_PROT_SH: not a key the plug-in reads; "
                  "ignored\",\"WJ_UDP_RCVBUF: no digits; read as 0\"]}"},
                 {"HOST_KEY"}},
        LiveCase{"NoIniReadsNone",
                 nullptr,
                 false,
                 {"configuration  no zqtsvr.ini read: {ini}: no such file  (the host program's "
                  "folder)",
                  "  WJ_UDP_PORT_SH=10004 (default)", "  WJ_UDP_RCVBUF=8388608 (default)",
                  "  ignored   none"},
                 {"\"ini_load\":\"missing\",\"ini_error\":0,\"ini_path\":\"{ini}\"",
                  "\"keys_in_file\":[],\"keys_refused\":[]", "\"ignored_lines\":0,\"ignored\":[]}"},
                 {"(file)"}},
        LiveCase{"FolderFromTheVariableAndTheFirstFourLines",
                 "WJ_UDP_LOG_DIR=logs\nWJ_UDP_RECORDER=8\nWJ_UDP_DUMP_MB=99999\nWJ_X1=1\n"
                 "WJ_X2\nWJ_UDP_PORT_SH=1\nWJ_X3=1\nWJ_X4=1\n",
                 true,
                 {"configuration  {ini}  (folder from WJ2RV_LEVEL2_DIR)",
                  "  WJ_UDP_LOG_DIR={dir}{sep}logs (file)", "  WJ_UDP_RECORDER=8 (file)",
                  "  WJ_UDP_DUMP_MB=16 (default: the file's value is not used)",
                  "  WJ_UDP_DUMPS_MB=256 (default)",
                  "  ignored   5 lines of [HQDATABASE_EX], the first 4",
                  "    WJ_X1: not a key the plug-in reads; ignored",
                  "    WJ_X2: not a key the plug-in reads; ignored",
                  "    WJ_UDP_PORT_SH: repeated; only the first line of a key counts",
                  "    WJ_X3: not a key the plug-in reads; ignored"},
                 {"\"folder_from\":\"WJ2RV_LEVEL2_DIR\"", "\"log_dir\":\"{dir}{sep}logs\"",
                  "\"dump_mb\":16,\"dumps_mb\":256,", "\"ignored_lines\":5,"},
                 {"WJ_X4"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
