// Soak: wj2rv_feed_sim sends a long steady stream of both markets, with a share of
// malformed datagrams, to the real plug-in inside wj2rv_quote_host. The host must
// receive exactly the records wj2rv_feed_sim says it should, byte for byte (every
// record through a per-market checksum, a sample compared in full), and its
// memory must not grow.
//
// The default is short enough for every CI run. A long run:
//   WJ_SOAK_DATAGRAMS=1000000 WJ_SOAK_RATE=20000 tests/soak_e2e_test
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using wj::test::count_in;
using wj::test::eventually;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::HostProcess;
using wj::test::line_starting;
using wj::test::read_file;
using wj::test::run_tool;
using wj::test::TempDir;
using wj::test::udp_port_bound;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Resident memory of `pid` in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The records of one market ('H' or 'Z') in a records file, in order.
std::vector<std::string> market_records(const std::string& file_bytes, char market) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (file_bytes.size() - at >= 4) {
    std::uint32_t count;
    std::memcpy(&count, file_bytes.data() + at, 4);
    at += 4;
    for (std::uint32_t i = 0; i < count && file_bytes.size() - at >= 492; ++i, at += 492) {
      if (file_bytes[at + 13] == market) records.push_back(file_bytes.substr(at, 492));
    }
  }
  return records;
}

// The value of "name=<hex>" in `line`.
std::string hex_in(const std::string& line, const std::string& name) {
  const auto at = line.find(name + "=");
  return at == std::string::npos ? "" : line.substr(at + name.size() + 1, 16);
}

TEST(Soak, EveryRecordArrivesExactlyAsEncodedAndMemoryStaysFlat) {
  const std::uint64_t datagrams = setting("WJ_SOAK_DATAGRAMS", 40000);
  const std::uint64_t rate = setting("WJ_SOAK_RATE", 20000);
  constexpr std::uint64_t sample = 20000;  // records compared in full, per file

#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine, which a host
  // freeing a read block per datagram would show as growth; without it the
  // resident size is the plug-in's own.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0", 1);
#endif
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  HostProcess host(dir.path(), feed_ports_ini(sh, sz));
  host.start({"--quiet", "--checksum", "--records-max", std::to_string(sample)});
  ASSERT_TRUE(eventually([&] { return udp_port_bound(sh) && udp_port_bound(sz); }));
  std::this_thread::sleep_for(1s);
  const long rss_start = resident_kib(host.pid());

  const std::string expected_file = (dir.path() / "expected.bin").string();
  const auto sim = run_tool(std::string(WJ_FEED_SIM_PATH) + " -q --seed 11 --bad-ratio 0.02" +
                            " --count " + std::to_string(datagrams) + " --rate " +
                            std::to_string(rate) + " --sh-port " + std::to_string(sh) +
                            " --sz-port " + std::to_string(sz) + " --checksum --expect-records " +
                            expected_file + " --expect-max " + std::to_string(sample));
  ASSERT_EQ(sim.status, 0) << sim.output;
  const std::string should = line_starting(sim.output, "should_receive");
  const std::uint64_t expected_sh = count_in(should, "SH");
  const std::uint64_t expected_sz = count_in(should, "SZ");
  const std::string expected_sums = line_starting(sim.output, "checksum");

  // Wait until the host has everything, or stops receiving.
  std::uint64_t last = 0;
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(100ms);
    const std::string errors = host.standard_error();
    const auto at = errors.rfind(" records=");
    const std::uint64_t now = at == std::string::npos ? 0 : std::stoull(errors.substr(at + 9));
    if (now == expected_sh + expected_sz) break;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const long rss_end = resident_kib(host.pid());
  host.stop();

  const std::string errors = host.standard_error();
  const std::string summary = line_starting(errors, "wj2rv_quote_host: summary:");
  ASSERT_FALSE(summary.empty()) << errors;
  const std::uint64_t got_sh = count_in(summary, "SH");
  const std::uint64_t got_sz = count_in(summary, "SZ");
  std::cout << "[ figure ] " << datagrams << " datagrams at " << rate << "/s: SH " << got_sh << "/"
            << expected_sh << ", SZ " << got_sz << "/" << expected_sz
            << " records delivered/expected; resident memory " << rss_start << " KiB after 1 s, "
            << rss_end << " KiB at the end\n";
  EXPECT_EQ(got_sh, expected_sh);
  EXPECT_EQ(got_sz, expected_sz);
  EXPECT_GT(expected_sh, 0u);
  EXPECT_GT(expected_sz, 0u);

  const std::string host_sums = line_starting(errors, "wj2rv_quote_host: checksum");
  EXPECT_EQ(hex_in(host_sums, "SH"), hex_in(expected_sums, "SH")) << host_sums << "\n"
                                                                  << expected_sums;
  EXPECT_EQ(hex_in(host_sums, "SZ"), hex_in(expected_sums, "SZ")) << host_sums << "\n"
                                                                  << expected_sums;

  // The sample: each market's first records, byte for byte.
  const std::string got = read_file(host.records_path());
  const std::string want = read_file(expected_file);
  for (char market : {'H', 'Z'}) {
    const auto a = market_records(got, market);
    const auto b = market_records(want, market);
    const std::size_t n = std::min(a.size(), b.size());
    EXPECT_GT(n, 1000u) << "sample too small for S" << market;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], b[i]) << "S" << market << " record " << i;
  }

  // The plug-in allocates nothing that lives beyond a datagram.
  EXPECT_LT(rss_end - rss_start, 8 * 1024) << "KiB grown";
}

}  // namespace
