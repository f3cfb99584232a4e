// wj2rv_stat --dump against a counters file of the test's own making, with
// no host: the request reaches the market's cell, the tool prints the dump's
// name, and each file that cannot take a request is an error.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stat/stats_reader.h"
#include "stats/stats_file.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using wj::test::run_tool;
using wj::test::TempDir;

// wj2rv_stat --dump against a counters file this test writes as the
// plug-in would (the library's own file maker, a heartbeat, and a writer
// thread that answers each request like the receiver thread): the request
// reaches the right market's cell, the tool prints the name the writer
// stores, and a failed, late, missing, stale, unwritable or recorder-less
// case is an error without a request.
class DumpRequest : public ::testing::Test {
 protected:
  enum Answer : int { write_dump, fail_dump, ignore };

  void SetUp() override {
    memory_ = wj::stats::map_new_stats_file(path().c_str(), WJ_STATS_FILE_SIZE);
    ASSERT_NE(memory_, nullptr);
    for (wj_stats_market& m : markets()) {
      m.open = 1;
      m.recorder_ring = 32;
    }
    writer_ = std::thread([this] { answer_requests(); });
  }
  void TearDown() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (memory_ != nullptr) ::munmap(memory_, WJ_STATS_FILE_SIZE);
  }

  std::string path() const { return (dir_.path() / "wjudp.stats").string(); }
  wj_stats_header& header() { return *static_cast<wj_stats_header*>(memory_); }
  wj_stats_market (&markets())[WJ_STATS_MARKETS] {
    return *reinterpret_cast<wj_stats_market(*)[WJ_STATS_MARKETS]>(&header() + 1);
  }
  std::uint64_t requests(unsigned market) {
    return std::atomic_ref<std::uint64_t>(header().dump_request[market]).load();
  }
  wj::test::ToolResult dump(const std::string& args) const {
    return run_tool(std::string(WJ_STAT_PATH) + " " + args + " 2>&1");
  }

  // The receiver threads' part, both markets on one thread.
  void answer_requests() {
    std::uint64_t seen[WJ_STATS_MARKETS] = {requests(0), requests(1)};
    int n = 0;
    while (!stop_) {
      std::atomic_ref<std::int64_t>(header().heartbeat_ns).store(wj::stat::wall_clock_ns());
      for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
        const std::uint64_t now = requests(i);
        if (now == seen[i]) continue;
        seen[i] = now;
        wj_stats_market& m = markets()[i];
        if (answer_ == ignore) continue;
        if (answer_ == fail_dump) {
          std::atomic_ref<std::uint64_t>(m.dump_failures).fetch_add(1);
          continue;
        }
        const std::string name = std::string("wjudp-") + (i == 0 ? "sh" : "sz") +
                                 "-20240305-10000" + std::to_string(n++) + "-request.pcapng";
        std::snprintf(m.last_dump, sizeof m.last_dump, "%s", name.c_str());
        std::atomic_ref<std::uint64_t>(m.dumps).fetch_add(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_;
  void* memory_ = nullptr;
  std::atomic<int> answer_{write_dump};
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(DumpRequest, ReachesTheMarketsCellAndPrintsTheDumpsName) {
  const auto one = dump("--dump sz '" + dir_.path().string() + "'");
  EXPECT_EQ(one.status, 0) << one.output;
  EXPECT_EQ(one.output, "sz: wjudp-sz-20240305-100000-request.pcapng\n");
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(requests(1), 1u);
  // No value: both markets; the directory right after --dump is the target.
  const auto both = dump("--dump '" + dir_.path().string() + "'");
  EXPECT_EQ(both.status, 0) << both.output;
  EXPECT_EQ(both.output,
            "sh: wjudp-sh-20240305-100001-request.pcapng\n"
            "sz: wjudp-sz-20240305-100002-request.pcapng\n");
  EXPECT_EQ(requests(0), 1u);
  EXPECT_EQ(requests(1), 2u);

  answer_ = fail_dump;
  const auto failed = dump("--dump sh '" + path() + "'");
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_EQ(failed.output, "sh: the dump could not be written (see wjudp.log)\n");
  answer_ = ignore;
  const auto late = dump("--dump sh --dump-wait 0.3 '" + path() + "'");
  EXPECT_EQ(late.status, 1) << late.output;
  EXPECT_EQ(late.output, "sh: no dump within 0.3 s\n");
  EXPECT_EQ(requests(0), 3u);
}

struct RefusedCase {
  const char* name;
  std::function<void(wj_stats_header&, wj_stats_market (&)[WJ_STATS_MARKETS])> set;
  const char* args;  // then the file
  const char* message;
};

TEST_F(DumpRequest, AFileThatCannotTakeARequestIsAnErrorAndTakesNone) {
  const std::vector<RefusedCase> cases = {
      {"stale", [](wj_stats_header& h, auto&) { h.pid = 0x7fff'fff0; }, "--dump",
       "the plug-in that wrote it is gone (writer process 2147483632 no longer runs); no dump "
       "asked for"},
      {"recorder off", [](auto&, auto& m) { m[1].recorder_ring = 0; }, "--dump sz",
       "sz keeps no recorder (WJ_UDP_RECORDER off); no dump asked for"},
      {"recorder off, both asked", [](auto&, auto& m) { m[1].recorder_ring = 0; }, "--dump",
       "sz keeps no recorder"},
      {"market not open", [](auto&, auto& m) { m[0].open = 0; }, "--dump sh",
       "sh is not open; no dump asked for"},
      {"layout 2", [](wj_stats_header& h, auto&) { h.layout_version = 2; }, "--dump",
       "counters file of layout version 2 (an older plug-in's); this wj2rv_stat reads version 4"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(header(), markets());
    const auto r = dump(std::string(c.args) + " '" + path() + "'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.rfind("wj2rv_stat: " + path() + ": ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(requests(0) + requests(1), 0u);
    header().pid = ::getpid();
    header().layout_version = WJ_STATS_LAYOUT_VERSION;
    for (wj_stats_market& m : markets()) {
      m.open = 1;
      m.recorder_ring = 32;
    }
  }
  const auto missing = dump("--dump '" + (dir_.path() / "none").string() + "'");
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("none: no counters file here"), std::string::npos)
      << missing.output;

  // A file this user may read but not write (root: run as nobody).
  std::filesystem::permissions(
      dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  const std::string as_user =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto read_only = run_tool(as_user + WJ_STAT_PATH + " --dump '" + path() + "' 2>&1");
  EXPECT_EQ(read_only.status, 1) << read_only.output;
  EXPECT_NE(read_only.output.find(path() + ": cannot open it for writing (Permission denied)"),
            std::string::npos)
      << read_only.output;
  EXPECT_EQ(requests(0) + requests(1), 0u);
}

}  // namespace
