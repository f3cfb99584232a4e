// A host that ends the ordinary way, by returning from main or calling
// exit(), while the receiver thread is busy: exit_host (exit_host.c) loads
// the plug-in, calls the entry, and ends at a chosen moment while both ports
// are flooded, also while its callback is in progress, right after the
// entry returned, and after it unloaded the library. Every run must end with the host's own status
// within its time limit, and the callback must never run once exit has begun (exit_host ends with
// status 5 if it does). Run many times per case: the faults these catch are races.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using namespace wj::feed;
using wj::Market;
using wj::test::feed_ports_ini;
using wj::test::free_udp_port;
using wj::test::host_platform;
using wj::test::TempDir;

std::filesystem::path exit_host_program() {
#if defined(WJ_EXIT_HOST_EXE)
  if (host_platform().wine) return WJ_EXIT_HOST_EXE;
#endif
  return WJ_EXIT_HOST;
}

int runs_per_case() {
  const char* text = std::getenv("WJ_EXIT_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : 30;
}

// Datagrams of about 3.7 KB that decode to deliveries, sent to both ports
// from two threads as fast as loopback takes them; with `bad`, every 256th
// one has a bad first byte, so that a flight recorder dumps.
class Flood {
 public:
  Flood(std::uint16_t sh, std::uint16_t sz, bool bad) {
    const std::int32_t today = wj::test::local_now().date;
    PacketBuilder shp, szp;
    shp.header().clock(Market::sh, today, 1);
    szp.header().clock(Market::sz, today, 1);
    for (int i = 0; i < 12; ++i) {
      ShBook b;
      b.code = make_code(("6000" + std::to_string(10 + i)).c_str());
      shp.record(b);
      SzBook z;
      z.code = make_code(("0000" + std::to_string(10 + i)).c_str());
      szp.record(z);
    }
    const std::string packets[] = {wj::test::datagram(shp), wj::test::datagram(szp)};
    const std::string bad_packet = "X" + packets[0].substr(1);
    for (int t = 0; t < 2; ++t) {
      senders_.emplace_back([this, sh, sz, packets, bad, bad_packet] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (unsigned n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
          to.sin_port = htons(n % 2 == 0 ? sh : sz);
          const std::string& p = bad && n % 256 == 0 ? bad_packet : packets[n % 2];
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ::close(fd);
      });
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : senders_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;
};

struct ExitCase {
  const char* name;
  int run_ms;       // from the entry's return to the end of main
  int callback_ms;  // each delivery blocks this long
  const char* how;  // "return", "exit" or "unload" (the library first)
  bool flood;
  const char* extra_ini = "";  // further zqtsvr.ini lines
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class OrdinaryExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(OrdinaryExit, EveryRunEndsWithTheHostsStatusInTime) {
  const ExitCase& c = GetParam();
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  const auto program = exit_host_program();
  std::filesystem::copy_file(program, dir.path() / program.filename());
  std::filesystem::copy_file(host_platform().plugin,
                             dir.path() / host_platform().plugin.filename());
  wj::test::write_file(dir.path() / "zqtsvr.ini", feed_ports_ini(sh, sz, c.extra_ini));
  const bool recording = *c.extra_ini != '\0';
  std::unique_ptr<Flood> flood;
  if (c.flood) flood = std::make_unique<Flood>(sh, sz, recording);

  const auto limit = host_platform().wine ? 30s : 10s;
  const int runs = runs_per_case();
  int failed = 0;
  int delivered_runs = 0;
  std::string first_failure;
  for (int i = 0; i < runs; ++i) {
    const wj::test::RunOutcome out = wj::test::run_host_program(
        dir.path(), program.filename().string(),
        {"-", std::to_string(c.run_ms), std::to_string(c.callback_ms), c.how}, limit);
    const bool ok = !out.timed_out && WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0;
    if (!ok && failed++ == 0) {
      first_failure =
          "run " + std::to_string(i) +
          (out.timed_out             ? ": timed out"
           : WIFSIGNALED(out.status) ? ": signal " + std::to_string(WTERMSIG(out.status))
                                     : ": status " + std::to_string(WEXITSTATUS(out.status))) +
          "\n" + out.standard_error;
    }
    std::smatch m;
    if (std::regex_search(out.standard_error, m, std::regex("exit_host: ([0-9]+) deliveries")) &&
        std::stol(m[1]) > 0)
      ++delivered_runs;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs failed; first: " << first_failure;
  // The flood reached the callback, so exit began while the receiver was busy.
  if (c.flood && c.run_ms > 0) {
    EXPECT_GT(delivered_runs, runs / 2);
  }
  // The recorder dumped, so its writer was at work in the runs.
  int dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".pcapng") ++dumps;
  if (recording) {
    EXPECT_GT(dumps, 0);
  }
  std::printf("%s: %d runs, %d failed, %d with deliveries, %d dump files\n", c.name, runs, failed,
              delivered_runs, dumps);
}

INSTANTIATE_TEST_SUITE_P(
    Host, OrdinaryExit,
    ::testing::Values(
        ExitCase{"ReturnFromMainWhileFlooded", 300, 0, "return", true},
        ExitCase{"ExitWhileFlooded", 300, 0, "exit", true},
        ExitCase{"ReturnWhileTheCallbackRuns", 300, 200, "return", true},
        ExitCase{"ReturnRightAfterTheEntryWhileFlooded", 0, 0, "return", true},
        ExitCase{"UnloadTheLibraryWhileFloodedThenReturn", 300, 0, "unload", true},
        ExitCase{"ReturnRightAfterTheEntry", 0, 0, "return", false},
        // Bad packets make the flight recorder dump: its
        // writer thread may be writing as the process ends.
        ExitCase{"ExitWhileFloodedAndDumping", 300, 0, "exit", true, "WJ_UDP_RECORDER=1024\n"},
        ExitCase{"ReturnWhileFloodedAndDumping", 300, 0, "return", true, "WJ_UDP_RECORDER=1024\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
