// The differential test of the profile reader: profile_probe.exe (the Windows
// build) prints GetPrivateProfileIntA's and GetPrivateProfileStringA's answer
// to every case of profile_cases.h under Wine, and the POSIX reader must give
// the same answer to each. Where Wine is known to answer otherwise than
// Windows (a case's `wine_differs`), Wine must give its own known answer and
// the POSIX reader Windows'.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "profile_cases.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace wj::test::profile {
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
}  // namespace wj::test::profile

namespace {

namespace fs = std::filesystem;
using wj::test::profile::ProfileCase;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The probe's lines, by case name, from one run for the whole suite.
class ProfileUnderWine : public ::testing::TestWithParam<ProfileCase> {
 protected:
  static void SetUpTestSuite() {
    probe_dir_ = new wj::test::TempDir;
    // Wine's drive Z: is the Linux root.
    std::string windows_dir = "Z:" + probe_dir_->path().string();
    for (char& c : windows_dir) c = c == '/' ? '\\' : c;
    const std::string prefix = env_or("WJ_WINEPREFIX", WJ_WINEPREFIX);
    const std::string command = (prefix.empty() ? "" : "WINEPREFIX='" + prefix + "' ") +
                                "WINEDEBUG=-all '" + env_or("WJ_WINE", WJ_WINE) + "' '" +
                                WJ_PROFILE_PROBE + "' '" + windows_dir + "'";
    const wj::test::ToolResult run = wj::test::run_tool(command);
    probe_status_ = run.status;
    answers_ = new std::map<std::string, std::string>;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (space != std::string::npos) (*answers_)[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  static void TearDownTestSuite() {
    delete probe_dir_;
    delete answers_;
  }

  static wj::test::TempDir* probe_dir_;
  static int probe_status_;
  static std::map<std::string, std::string>* answers_;
  wj::test::TempDir posix_dir_;
};

wj::test::TempDir* ProfileUnderWine::probe_dir_ = nullptr;
int ProfileUnderWine::probe_status_ = -1;
std::map<std::string, std::string>* ProfileUnderWine::answers_ = nullptr;

TEST_P(ProfileUnderWine, PosixReaderGivesTheWindowsAnswer) {
  const ProfileCase& c = GetParam();
  ASSERT_EQ(probe_status_, 0) << "profile_probe.exe failed under Wine";
  const auto wine = answers_->find(c.name);
  ASSERT_NE(wine, answers_->end()) << "no answer from profile_probe.exe";

  const std::string file = (posix_dir_.path() / (std::string(c.name) + ".ini")).string();
  ASSERT_TRUE(wj::test::profile::write_case_file(c, file));
  const std::string posix = wj::test::profile::answer_line(c, file, wj::platform::read_profile_int,
                                                           wj::platform::read_profile_string);
  if (c.wine_differs != nullptr) {
    EXPECT_EQ(wine->second, wj::test::profile::expected_line(c, true)) << c.wine_differs;
    EXPECT_EQ(posix, wj::test::profile::expected_line(c)) << c.wine_differs;
  } else {
    EXPECT_EQ(posix, wine->second);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileUnderWine,
                         ::testing::ValuesIn(wj::test::profile::profile_cases()),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
