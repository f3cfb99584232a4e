// The plug-in inside a real host process: the export, the configuration in
// the host's directory, the ports it binds and what it logs through ACE.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using wj::test::eventually;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::HostProcess;
using wj::test::send_datagram;
using wj::test::TempDir;
using wj::test::udp_port_bound;

// "收到错误数据包" in GBK: the decoder's line for a packet not starting with '#'.
const std::string bad_packet_text = "\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xb0\xfc";

std::string ini(const std::string& keys) { return "[HQDATABASE_EX]\n" + keys; }

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(PluginLibrary, ExportsOnlyTheEntry) {
  EXPECT_EQ(wj::test::plugin_exports(), std::set<std::string>{"ZQT_InitExtHq"})
      << host_platform().plugin;
}

TEST(PluginEntry, PortZeroLeavesThatMarketClosedAndTheLoopRuns) {
  TempDir dir;
  const auto sz = free_udp_port();
  HostProcess host(dir.path(),
                   ini("WJ_UDP_PORT_SH=0\nWJ_UDP_PORT_SZ=" + std::to_string(sz) + "\n"));
  host.start({"--quiet"});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sz); }));

  // The loop dispatches SZ reads: a packet with a bad header is decoded and logged.
  send_datagram(sz, "X-not-a-packet");
  EXPECT_TRUE(eventually([&] {
    return host.log().find("(read_sz)" + bad_packet_text) != std::string::npos;
  })) << host.standard_error();
  EXPECT_TRUE(host.running());
}

// A port value whose low 16 bits are 0 binds a port the system picks: one
// warning names the key and the value as the file has it. An ordinary
// port: none.
TEST(PluginEntry, APortValueThatBindsPortZeroIsWarnedAbout) {
  const std::string warning_end =
      ": its low 16 bits are 0, so the socket is bound to a port the "
      "system picks" +
      host_platform().line_end;
  struct PortCase {
    const char* key;    // the key given the value; the other market gets a free port
    const char* value;  // as written in the file
  };
  for (const PortCase& c :
       {PortCase{"WJ_UDP_PORT_SH", "65536"}, PortCase{"WJ_UDP_PORT_SZ", "131072"},
        PortCase{"WJ_UDP_PORT_SH", "1000000000000000000000000000000"},
        PortCase{"WJ_UDP_PORT_SZ", "0x30000"}, PortCase{nullptr, nullptr}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "ordinary ports");
    TempDir dir;
    const auto sh = free_udp_port();
    const auto sz = free_udp_port();
    const bool sh_zero = c.key != nullptr && std::string(c.key) == "WJ_UDP_PORT_SH";
    const bool sz_zero = c.key != nullptr && !sh_zero;
    HostProcess host(dir.path(),
                     ini("WJ_UDP_PORT_SH=" + (sh_zero ? c.value : std::to_string(sh)) +
                         "\nWJ_UDP_PORT_SZ=" + (sz_zero ? c.value : std::to_string(sz)) + "\n"));
    host.start({"--quiet"});
    // The warning comes before either socket is opened; SZ opens after SH.
    ASSERT_TRUE(eventually([&] { return sz_zero ? udp_port_bound(sh) : udp_port_bound(sz); }))
        << host.standard_error();
    std::this_thread::sleep_for(200ms);
    const std::string errors = host.standard_error();
    EXPECT_EQ(count_of(errors, warning_end), c.key != nullptr ? 1u : 0u) << errors;
    if (c.key != nullptr) {
      EXPECT_NE(errors.find(std::string(c.key) + "=" + c.value + warning_end), std::string::npos)
          << errors;
    }
    EXPECT_EQ(errors.find("ACE_"), std::string::npos) << "both opened: " << errors;
    EXPECT_TRUE(host.running());
  }
}

TEST(PluginEntry, NegativePortsBindNothingAndTheThreadWaits) {
  TempDir dir;
  HostProcess host(dir.path(), ini("WJ_UDP_PORT_SH=-5\nWJ_UDP_PORT_SZ=0\n"));
  host.start({"--quiet"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.standard_error().find("ACE_"), std::string::npos) << host.standard_error();
}

TEST(PluginEntry, SzPortInUseEndsBothReceivers) {
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  // Another socket holds the SZ port.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(sz);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  HostProcess host(dir.path(), ini("WJ_UDP_PORT_SH=" + std::to_string(sh) +
                                   "\nWJ_UDP_PORT_SZ=" + std::to_string(sz) + "\n"));
  host.start({"--quiet"});
  ASSERT_TRUE(eventually(
      [&] { return host.standard_error().find("ACE_SOCK_Dgram::open") != std::string::npos; }));
  // The SH receiver, already listening, is destroyed with the SZ one.
  EXPECT_TRUE(eventually([&] { return !udp_port_bound(sh); })) << "SH port still bound";
  const std::string errors = host.standard_error();
  EXPECT_EQ(count_of(errors, "ACE_SOCK_Dgram::open: "), 1u) << errors;
  EXPECT_NE(errors.find("ACE_SOCK_Dgram::open: " + host_platform().address_in_use +
                        host_platform().line_end),
            std::string::npos)
      << errors;
  EXPECT_TRUE(host.running()) << "the host itself goes on";
  ::close(holder);
}

TEST(PluginEntry, SecondEntryCallFailsItsOpenWhileTheFirstGoesOn) {
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  HostProcess host(dir.path(), ini("WJ_UDP_PORT_SH=" + std::to_string(sh) +
                                   "\nWJ_UDP_PORT_SZ=" + std::to_string(sz) + "\n"));
  host.start({"--quiet", "--calls", "2"});
  ASSERT_TRUE(eventually(
      [&] { return host.standard_error().find("ACE_SOCK_Dgram::open: ") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_of(host.standard_error(), "ACE_SOCK_Dgram::open: "), 1u) << host.standard_error();

  send_datagram(sh, "Xsh");
  send_datagram(sz, "Xsz");
  EXPECT_TRUE(eventually([&] {
    const std::string log = host.log();
    return log.find("(read_sh)" + bad_packet_text) != std::string::npos &&
           log.find("(read_sz)" + bad_packet_text) != std::string::npos;
  })) << "the first receiver thread still receives both markets";
}

TEST(PluginEntry, NullCallbackStartsNoReceiver) {
  // wj2rv_quote_host always passes its callback; the library is called directly.
  if (!host_platform().loadable_here) GTEST_SKIP() << "the plug-in cannot load into this process";
  void* library = ::dlopen(host_platform().plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Init = std::uintptr_t (*)(void*);
  auto init = reinterpret_cast<Init>(::dlsym(library, "ZQT_InitExtHq"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(nullptr), ~std::uintptr_t{0});
}

}  // namespace
