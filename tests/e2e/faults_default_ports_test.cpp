// Configuration faults whose outcome is the default ports (SH 10004, SZ
// 10003), or another fixed port, so ctest runs them alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host_process.h"

namespace {

using wj::test::eventually;
using wj::test::HostProcess;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// What stands at zqtsvr.ini instead of a file of `ini`.
enum class IniKind { file, directory, fifo, sparse_1_gib };

struct ConfigCase {
  const char* name;
  std::string ini;  // written as zqtsvr.ini when `kind` is file
  IniKind kind;
  int sh_port;  // expected bound; 0: none expected
  int sz_port;
  const char* warning = "";  // the one line about zqtsvr.ini; "": none
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigFaultTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFaultTest, BindsWhatTheConfigurationAmountsTo) {
  const ConfigCase& c = GetParam();
  ASSERT_FALSE(udp_port_bound(10004) || udp_port_bound(10003)) << "a default port is taken";
  TempDir dir;
  HostProcess host(dir.path(), c.kind == IniKind::file ? c.ini : "");
  const std::filesystem::path ini = dir.path() / "zqtsvr.ini";
  switch (c.kind) {
    case IniKind::file:
      break;
    case IniKind::directory:
      std::filesystem::create_directory(ini);
      break;
    case IniKind::fifo:
      // Nobody ever writes to it: opening it to read would wait for ever.
      ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0);
      break;
    case IniKind::sparse_1_gib:
      // Whose keys would give other ports, were it read.
      wj::test::write_file(ini, "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=0\nWJ_UDP_PORT_SZ=0\n");
      std::filesystem::resize_file(ini, std::uintmax_t{1} << 30);
      break;
  }
  host.start({"--quiet"});

  const auto bound = [&] {
    return (c.sh_port == 0 || udp_port_bound(static_cast<std::uint16_t>(c.sh_port))) &&
           (c.sz_port == 0 || udp_port_bound(static_cast<std::uint16_t>(c.sz_port)));
  };
  // At once: nothing about the file is waited for or read whole.
  ASSERT_TRUE(eventually(bound, std::chrono::seconds(3))) << host.standard_error();
  const std::string err = host.standard_error();
  // Under Wine the path is the Windows one.
  const std::string about =
      (wj::test::host_platform().wine ? std::string("zqtsvr.ini") : ini.string()) + ": ";
  if (*c.warning == '\0') {
    EXPECT_EQ(err.find(about), std::string::npos) << err;
  } else {
    const std::size_t at = err.find(about + c.warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(about, at + 1), std::string::npos) << "one line only\n" << err;
  }
  if (c.sh_port != 10004) {
    EXPECT_FALSE(udp_port_bound(10004));
  }
  if (c.sz_port != 10003) {
    EXPECT_FALSE(udp_port_bound(10003));
  }
  EXPECT_EQ(host.standard_error().find("ACE_SOCK_Dgram::open"), std::string::npos)
      << host.standard_error();
  EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFaultTest,
    ::testing::Values(
        ConfigCase{"Directory", "", IniKind::directory, 10004, 10003,
                   "not a regular file; not read, using the defaults"},
        ConfigCase{"Fifo", "", IniKind::fifo, 10004, 10003,
                   "not a regular file; not read, using the defaults"},
        ConfigCase{"Sparse1GiB", "", IniKind::sparse_1_gib, 10004, 10003,
                   "1073741824 bytes, more than 1048576; not read, using the defaults"},
        ConfigCase{"Garbage", std::string("\x01\xff\x00[[\n=\xfe\n[HQDATABASE_EX\n\x7f", 25),
                   IniKind::file, 10004, 10003},
        // A value without digits is 0, as GetPrivateProfileIntA reads it:
        // that market is not opened.
        ConfigCase{"LettersAreZeroSoNotOpened",
                   "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=off\nWJ_UDP_PORT_SZ=10003\n", IniKind::file, 0,
                   10003},
        ConfigCase{"NegativeIsNotOpened", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=-5\n", IniKind::file, 0,
                   10003},
        // 99999999999 modulo 2^32 is 1215752191, whose low 16 bits are 59391.
        ConfigCase{"HugeWrapsAsWindowsReadsIt",
                   "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=99999999999\nWJ_UDP_PORT_SZ=0\n", IniKind::file,
                   59391, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostDirectoryFault, PathLongerThanItsBufferFallsBackToTheDefaults) {
  ASSERT_FALSE(udp_port_bound(10004) || udp_port_bound(10003)) << "a default port is taken";
  TempDir root;
  // A host directory whose executable path does not fit 259 characters.
  std::filesystem::path dir = root.path();
  while (dir.string().size() < 300) dir /= std::string(40, 'd');
  std::filesystem::create_directories(dir);
  HostProcess host(dir, "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=0\nWJ_UDP_PORT_SZ=0\n");
  host.start({"--quiet"});

  ASSERT_TRUE(eventually([] { return udp_port_bound(10004) && udp_port_bound(10003); }))
      << "the configuration cannot be found, so the defaults hold\n"
      << host.standard_error();
  EXPECT_NE(host.standard_error().find("host executable path unknown or too long"),
            std::string::npos)
      << host.standard_error();
  send_datagram(10004, "X-bad-header");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(host.log_path())) << "no log at a cut path";
  EXPECT_TRUE(host.running());
}

}  // namespace
