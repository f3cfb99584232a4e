// Where the plug-in looks for zqtsvr.ini and writes wjudp.log, from the host
// executable's path: the directory is the path up to its last separator, so
// an executable in the root directory has the root as its directory.
#include "platform/host_paths.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "receive/WJ_UDP_Handler.h"

namespace {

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
  wj::cut_to_directory(dir);

  char config[300];
  ASSERT_TRUE(wj::host_file_path(config, sizeof config, dir, "zqtsvr.ini"));
  EXPECT_STREQ(config, c.config);
  const wj::WJ_UDP_Handler receiver(static_cast<ExtHqCallback>(nullptr), dir, wj::Market::sh);
  EXPECT_STREQ(receiver.log_path(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Executable, HostPaths,
    ::testing::Values(PathCase{"InTheRootDirectory", "/quote_host", "/zqtsvr.ini", "/wjudp.log"},
                      PathCase{"InADirectory", "/opt/zqt/quote_host", "/opt/zqt/zqtsvr.ini",
                               "/opt/zqt/wjudp.log"},
                      PathCase{"WithoutSeparatorIsTheDirectoryItself", "quote_host",
                               "quote_host/zqtsvr.ini", "quote_host/wjudp.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostPathsUnknown, NoDirectoryMeansNoLog) {
  const wj::WJ_UDP_Handler receiver(static_cast<ExtHqCallback>(nullptr), nullptr, wj::Market::sh);
  EXPECT_STREQ(receiver.log_path(), "");
}

TEST(HostPathsUnknown, PathThatDoesNotFitIsNotCut) {
  char out[16];
  EXPECT_FALSE(wj::host_file_path(out, sizeof out, "/a/long/directory", "zqtsvr.ini"));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(wj::host_file_path(out, sizeof out, "", "zqtsvr.ini"));
  EXPECT_STREQ(out, "/zqtsvr.ini");
}

}  // namespace
