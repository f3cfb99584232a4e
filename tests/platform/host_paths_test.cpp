// Where the plug-in looks for zqtsvr.ini and writes wjudp.log, from the host
// executable's path: the directory is the path up to its last separator, so
// an executable in the root directory has the root as its directory. Then
// the folder an operator chooses: WJ2RV_LEVEL2_DIR, and zqtsvr.ini's keys
// for the log, the counters and the dumps.
#include "platform/host_paths.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "log_tag.h"
#include "plugin_entry.h"
#include "receive/WJ_UDP_Handler.h"
#include "temp_dir.h"

namespace {

// `executable` is the input; the other two are the full paths expected from it, compared as text,
// so no such files need to exist.
struct PathCase {
  const char* name;
  const char* executable;
  const char* config;  // the configuration file's path
  const char* log;     // the diagnostic log's path
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class HostPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(HostPaths, ConfigurationAndLogLieInTheExecutablesDirectory) {
  const PathCase& c = GetParam();
  char dir[260];
  std::snprintf(dir, sizeof dir, "%s", c.executable);
  wj::platform::cut_to_directory(dir);

  char config[300];
  ASSERT_TRUE(wj::platform::host_file_path(config, sizeof config, dir, "zqtsvr.ini"));
  EXPECT_STREQ(config, c.config);
  const wj::receive::WJ_UDP_Handler receiver(static_cast<ExtHqCallback>(nullptr), dir,
                                             wj::decode::Market::sh);
  EXPECT_STREQ(receiver.log_path(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Executable, HostPaths,
    ::testing::Values(PathCase{"InTheRootDirectory", "/wj2rv_quote_host", "/zqtsvr.ini",
                               "/wjudp.log"},
                      PathCase{"InADirectory", "/opt/zqt/wj2rv_quote_host", "/opt/zqt/zqtsvr.ini",
                               "/opt/zqt/wjudp.log"},
                      PathCase{"WithoutSeparatorIsTheDirectoryItself", "wj2rv_quote_host",
                               "wj2rv_quote_host/zqtsvr.ini", "wj2rv_quote_host/wjudp.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostPathsUnknown, NoDirectoryMeansNoLog) {
  const wj::receive::WJ_UDP_Handler receiver(static_cast<ExtHqCallback>(nullptr), nullptr,
                                             wj::decode::Market::sh);
  EXPECT_STREQ(receiver.log_path(), "");
}

TEST(HostPathsUnknown, PathThatDoesNotFitIsNotCut) {
  char out[16];
  EXPECT_FALSE(wj::platform::host_file_path(out, sizeof out, "/a/long/directory", "zqtsvr.ini"));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(wj::platform::host_file_path(out, sizeof out, "", "zqtsvr.ini"));
  EXPECT_STREQ(out, "/zqtsvr.ini");
}

// ---------------------------------------------------------------- chosen folders

class LogCapture : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    if (record.msg_data() != nullptr) text += wj::test::untagged(record.msg_data());
  }
  std::string text;
};

// A temporary folder holding a folder "dir", a file "file" and the host's
// zqtsvr.ini; ACE's messages captured, the environment variable restored.
class ChosenFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root() / "dir");
    wj::test::write_file(root() / "file", "x");
    if (const char* old = std::getenv(wj::platform::plugin_dir_variable)) saved_ = old;
    ACE_LOG_MSG->msg_callback(&log_);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  void TearDown() override {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->msg_callback(nullptr);
    if (saved_) {
      ::setenv(wj::platform::plugin_dir_variable, saved_->c_str(), 1);
    } else {
      ::unsetenv(wj::platform::plugin_dir_variable);
    }
  }

  const std::filesystem::path& root() const { return temp_.path(); }
  std::string at(const char* name) const { return (root() / name).string(); }

  // The plug-in's folder as the receiver thread finds it.
  std::string plugin_dir() {
    char dir[wj::platform::executable_path_size];
    EXPECT_TRUE(wj::platform::find_plugin_directory(dir));
    return dir;
  }

  static std::string host_dir() {
    char dir[wj::platform::executable_path_size];
    EXPECT_TRUE(wj::platform::find_host_directory(dir));
    return dir;
  }

  wj::test::TempDir temp_;
  LogCapture log_;
  std::optional<std::string> saved_;
};

TEST_F(ChosenFolders, TakesExistingFoldersOnly) {
  const std::string long_name(wj::platform::folder_name_size, 'd');
  struct Case {
    std::string value;
    const char* base;  // null: from the current folder
    const char* problem;
    std::string folder;
  };
  const std::string base = root().string();
  const Case cases[] = {
      {at("dir"), nullptr, nullptr, at("dir")},
      {at("dir") + "//", nullptr, nullptr, at("dir")},
      {"dir", base.c_str(), nullptr, at("dir")},
      {at("dir"), "/elsewhere", nullptr, at("dir")},
      {"/", nullptr, nullptr, ""},  // the root, as the host's directory gives it
      {at("missing"), nullptr, "no such folder", ""},
      {"missing", base.c_str(), "no such folder", ""},
      {at("file"), nullptr, "not a folder", ""},
      {"/" + long_name, nullptr, "name too long", ""},
      {long_name.substr(0, wj::platform::folder_name_size - 2), "/", "name too long", ""},
  };
  for (const Case& c : cases) {
    char out[wj::platform::folder_name_size];
    std::snprintf(out, sizeof out, "%s", "stale");
    const wj::platform::FolderProblem problem =
        wj::platform::take_folder(c.value.c_str(), c.base, out);
    EXPECT_STREQ(problem, c.problem) << c.value;
    EXPECT_EQ(std::string(out), c.folder) << c.value;
  }
}

TEST_F(ChosenFolders, TheVariableNamesThePluginsFolder) {
  ::unsetenv(wj::platform::plugin_dir_variable);
  EXPECT_EQ(plugin_dir(), host_dir());
  ::setenv(wj::platform::plugin_dir_variable, "", 1);
  EXPECT_EQ(plugin_dir(), host_dir());
  ::setenv(wj::platform::plugin_dir_variable, (at("dir") + "/").c_str(), 1);
  EXPECT_EQ(plugin_dir(), at("dir"));
  // Relative: from the current folder, made whole, so that the files stay
  // there when the host changes its folder afterwards.
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(root());
  ::setenv(wj::platform::plugin_dir_variable, "dir", 1);
  const std::string found = plugin_dir();
  std::filesystem::current_path(saved_cwd);
  EXPECT_EQ(found, std::filesystem::canonical(root() / "dir").string());
  EXPECT_EQ(log_.text, "");
}

TEST_F(ChosenFolders, ABadVariableSaysSoOnceAndTheHostsDirectoryIsUsed) {
  const std::string too_long = "/" + std::string(wj::platform::folder_name_size + 10, 'd');
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {at("missing"), "WJ2RV_LEVEL2_DIR=" + at("missing") + ": no such folder"},
      {at("file"), "WJ2RV_LEVEL2_DIR=" + at("file") + ": not a folder"},
      {too_long, "WJ2RV_LEVEL2_DIR=(too long to show): name too long"},
  };
  for (const Case& c : cases) {
    log_.text.clear();
    ::setenv(wj::platform::plugin_dir_variable, c.value.c_str(), 1);
    EXPECT_EQ(plugin_dir(), host_dir()) << c.value;
    EXPECT_EQ(log_.text, c.line + "; the host program's folder is used instead\n");
  }
}

TEST_F(ChosenFolders, FolderKeysAreReadAndChecked) {
  const std::string ini = at("zqtsvr.ini");
  wj::test::write_file(ini, "[HQDATABASE_EX]\nWJ_UDP_LOG_DIR=" + at("dir") +
                                "\nWJ_UDP_STATS_DIR=dir\nWJ_UDP_DUMP_DIR=\"" + at("file") +
                                "\"\nWJ_UDP_OTHER_DIR=\n");
  const std::string base = root().string();
  struct Case {
    const char* key;
    bool set;
    std::string dir;
    std::string line;
  };
  const Case cases[] = {
      {"WJ_UDP_LOG_DIR", true, at("dir"), ""},
      {"WJ_UDP_STATS_DIR", true, at("dir"), ""},  // relative: from the plug-in's folder
      {"WJ_UDP_DUMP_DIR", false, "",
       "WJ_UDP_DUMP_DIR=" + at("file") +
           ": not a folder; the plug-in's folder is used for the files\n"},
      {"WJ_UDP_OTHER_DIR", false, "", ""},  // empty
      {"WJ_UDP_NO_SUCH_KEY", false, "", ""},
  };
  wj::platform::Profile profile;
  int error = 0;
  std::uint64_t size = 0;
  ASSERT_EQ(profile.load(ini.c_str(), error, size), wj::platform::Profile::Load::read);
  for (const Case& c : cases) {
    log_.text.clear();
    const wj::platform::FolderChoice choice =
        wj::platform::read_folder_key("HQDATABASE_EX", c.key, profile, base.c_str(), "the files");
    EXPECT_EQ(choice.set, c.set) << c.key;
    EXPECT_EQ(std::string(choice.dir), c.dir) << c.key;
    EXPECT_EQ(std::string(choice.or_plugin_dir("plugin")), c.set ? c.dir : "plugin") << c.key;
    EXPECT_EQ(log_.text, c.line) << c.key;
  }
}

TEST_F(ChosenFolders, TheConfigurationGivesEachKindItsFolder) {
  std::filesystem::create_directory(root() / "log");
  std::filesystem::create_directory(root() / "stats");
  wj::test::write_file(root() / "zqtsvr.ini",
                       "[HQDATABASE_EX]\nWJ_UDP_LOG_DIR=log\nWJ_UDP_STATS_DIR=" + at("stats") +
                           "\nWJ_UDP_DUMP_DIR=" + at("missing") + "\n");
  // Takes the folder that holds zqtsvr.ini, not the file's path; the same folder is the start for
  // the relative "log".
  const wj::ReceiverConfig config = wj::read_config(root().c_str());
  EXPECT_EQ(std::string(config.log_dir.or_plugin_dir("plugin")), at("log"));
  EXPECT_EQ(std::string(config.stats_dir.or_plugin_dir("plugin")), at("stats"));
  // The keys stand apart: the missing dump folder falls back alone, and the log and counters keep
  // the folders chosen for them.
  EXPECT_EQ(std::string(config.dump_dir.or_plugin_dir("plugin")), "plugin");
  EXPECT_EQ(log_.text, "WJ_UDP_DUMP_DIR=" + at("missing") +
                           ": no such folder; the plug-in's folder is used for the dumps\n");

  // Without the keys, everything stays in the plug-in's folder, as before.
  wj::test::write_file(root() / "zqtsvr.ini", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=1\n");
  const wj::ReceiverConfig plain = wj::read_config(root().c_str());
  // The file is read afresh by each call, so nothing of the first configuration's folders may
  // remain in this one.
  EXPECT_FALSE(plain.log_dir.set || plain.stats_dir.set || plain.dump_dir.set);
}

}  // namespace
