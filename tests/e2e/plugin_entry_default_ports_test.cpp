// Cases that bind fixed ports (the defaults, and the low 16 bits of 70000),
// so ctest runs them alone.
#include <gtest/gtest.h>

#include "host_process.h"

namespace {

using wj::test::eventually;
using wj::test::HostProcess;
using wj::test::TempDir;
using wj::test::udp_port_bound;

TEST(PluginEntryDefaults, NoConfigurationFileBindsTheDefaultPorts) {
  ASSERT_FALSE(udp_port_bound(10004) || udp_port_bound(10003)) << "a default port is taken";
  TempDir dir;
  HostProcess host(dir.path(), "");
  host.start({"--quiet"});
  EXPECT_TRUE(eventually([] { return udp_port_bound(10004) && udp_port_bound(10003); }))
      << host.standard_error();
}

TEST(PluginEntryDefaults, MissingKeysTakeTheirDefaults) {
  ASSERT_FALSE(udp_port_bound(10004)) << "the SH default port is taken";
  TempDir dir;
  // Section and key names compare without regard to case.
  HostProcess host(dir.path(), "[other]\nWJ_UDP_PORT_SH=1\n[hqdatabase_ex]\nwj_udp_port_sz=0\n");
  host.start({"--quiet"});
  EXPECT_TRUE(eventually([] { return udp_port_bound(10004); })) << host.standard_error();
  EXPECT_FALSE(udp_port_bound(10003));
}

TEST(PluginEntryDefaults, PortValueTakesItsLow16Bits) {
  ASSERT_FALSE(udp_port_bound(4464)) << "port 4464 is taken";
  TempDir dir;
  HostProcess host(dir.path(), "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=70000\nWJ_UDP_PORT_SZ=0\n");
  host.start({"--quiet"});
  EXPECT_TRUE(eventually([] { return udp_port_bound(4464); })) << host.standard_error();
}

}  // namespace
