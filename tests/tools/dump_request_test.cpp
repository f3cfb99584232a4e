// wj2rv_stat --dump against a counters file of the test's own making, with
// no host: the request reaches the market's cell, the tool prints the dump's
// name, and each file that cannot take a request is an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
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
  enum Answer : int { write_dump, fail_dump, ignore, refuse_pending, refuse_too_soon };

  void SetUp() override {
    wj::stats::write_stats_header(block_.data(), ::getpid(), wj::stat::wall_clock_ns());
    for (wj_stats_market& m : markets()) {
      m.open = 1;
      m.recorder_ring = 32;
    }
    const char* reason = nullptr;
    store_ = wj::stats::make_stats_store(path().c_str(), block_.data(), WJ_STATS_FILE_SIZE, reason);
    ASSERT_NE(store_, nullptr);
    writer_ = std::thread([this] { answer_requests(); });
  }
  void TearDown() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    wj::stats::close_stats_store(store_);
  }

  std::string path() const { return (dir_.path() / "wjudp.stats").string(); }
  // The writer's counters in memory: changed by a test while the writer
  // thread waits, published by it.
  wj_stats_header& header() { return *reinterpret_cast<wj_stats_header*>(block_.data()); }
  wj_stats_market (&markets())[WJ_STATS_MARKETS] {
    return *reinterpret_cast<wj_stats_market(*)[WJ_STATS_MARKETS]>(&header() + 1);
  }
  std::uint64_t requests(unsigned market) {
    std::this_thread::sleep_for(60ms);  // the writer's next publication
    return requests_[market].load();
  }
  wj::test::ToolResult dump(const std::string& args) const {
    return run_tool(std::string(WJ_STAT_PATH) + " " + args + " 2>&1");
  }

  // The receiver threads' part and the heartbeat's, both markets on one
  // thread: publishes the counters and answers each request read back.
  void answer_requests() {
    std::uint64_t seen[WJ_STATS_MARKETS] = {};
    int n = 0;
    while (!stop_) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        header().heartbeat_ns = wj::stat::wall_clock_ns();
        std::uint64_t read_back[WJ_STATS_MARKETS] = {seen[0], seen[1]};
        wj::stats::publish_stats(*store_, block_.data(), WJ_STATS_FILE_SIZE, read_back, true);
        for (unsigned i = 0; i < WJ_STATS_MARKETS; ++i) {
          header().dump_request[i] = read_back[i];
          requests_[i] = read_back[i];
          if (read_back[i] == seen[i]) continue;
          seen[i] = read_back[i];
          wj_stats_market& m = markets()[i];
          switch (answer_.load()) {
            case ignore:
              break;
            case fail_dump:
              ++m.dump_failures;
              break;
            case refuse_pending:
              m.dump_refusal = WJ_STATS_REFUSED_PENDING;
              m.dump_retry_ns = 0;
              ++m.dump_refused;
              break;
            case refuse_too_soon:
              m.dump_refusal = WJ_STATS_REFUSED_TOO_SOON;
              m.dump_retry_ns = wj::stat::wall_clock_ns() + 42'000'000'000;
              ++m.dump_refused;
              break;
            case write_dump: {
              const std::string name = std::string("wjudp-") + (i == 0 ? "sh" : "sz") +
                                       "-20240305-10000" + std::to_string(n++) + "-request.pcapng";
              std::snprintf(m.last_dump, sizeof m.last_dump, "%s", name.c_str());
              ++m.dumps;
              break;
            }
          }
        }
      }
      ++publications_;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Changes the writer's counters between two of its publications.
  // Returns once the change is in the file.
  template <class Change>
  void change(Change c) {
    std::uint64_t after = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      c(header(), markets());
      after = publications_ + 1;
    }
    while (publications_ <= after) std::this_thread::sleep_for(5ms);
  }

  std::vector<std::uint64_t> block_ = std::vector<std::uint64_t>(WJ_STATS_FILE_SIZE / 8);
  wj::stats::StatsStore* store_ = nullptr;
  std::mutex lock_;
  std::atomic<std::uint64_t> requests_[WJ_STATS_MARKETS] = {};
  std::atomic<std::uint64_t> publications_{0};
  TempDir dir_;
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
  EXPECT_EQ(failed.output,
            "sh: the dump could not be written (the plug-in's warning says why, in the host's "
            "own log: its standard error unless the host sends ACE's log elsewhere)\n");
  answer_ = ignore;
  const auto late = dump("--dump sh --dump-wait 0.3 '" + path() + "'");
  EXPECT_EQ(late.status, 1) << late.output;
  EXPECT_EQ(late.output, "sh: no dump within 0.3 s\n");
  EXPECT_EQ(requests(0), 3u);
}

// A request the plug-in took but started no dump for says why, and when the
// next is possible: the tool does not wait it out.
TEST_F(DumpRequest, ARefusedRequestSaysWhyAndWhenTheNextIsPossible) {
  answer_ = refuse_too_soon;
  const auto soon = dump("--dump sz '" + path() + "'");
  EXPECT_EQ(soon.status, 1) << soon.output;
  EXPECT_TRUE(std::regex_match(soon.output,
                               std::regex("sz: no dump: the recorder writes one operator's dump "
                                          "per minute; the next is possible in 4[123] s\n")))
      << soon.output;
  EXPECT_EQ(soon.output.find("wjudp.log"), std::string::npos);
  answer_ = refuse_pending;
  const auto pending = dump("--dump sh '" + path() + "'");
  EXPECT_EQ(pending.status, 1) << pending.output;
  EXPECT_EQ(pending.output,
            "sh: no dump: another dump is under way; ask again once it is written\n");
}

// The file cut short, removed or made anew while the tool waits: it keeps
// waiting (never a SIGBUS) and takes the dump once the file is whole again.
TEST_F(DumpRequest, TheFileCutShortOrRemovedWhileWaitingIsReadAgain) {
  for (const char* how : {"truncate", "remove"}) {
    SCOPED_TRACE(how);
    answer_ = ignore;
    const std::uint64_t asked = requests(0);
    std::atomic<bool> done{false};
    wj::test::ToolResult r;
    std::thread tool([&] {
      r = dump("--dump sh --dump-wait 4 '" + path() + "'");
      done = true;
    });
    for (int i = 0; i < 200 && requests_[0].load() == asked && !done; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(requests_[0].load(), asked + 1) << r.output;
    {
      // The writer held off meanwhile: the tool meets the file cut short or
      // missing for a while, then the writer writes it whole or anew.
      const std::lock_guard<std::mutex> hold(lock_);
      if (std::string(how) == "truncate") {
        std::filesystem::resize_file(path(), 0);
      } else {
        std::filesystem::remove(path());
      }
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(done) << r.output;
      std::snprintf(markets()[0].last_dump, sizeof markets()[0].last_dump, "late\x1b[2J.pcapng");
      ++markets()[0].dumps;
    }
    tool.join();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "sh: late\\x1b[2J.pcapng\n") << "the name escaped";
  }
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
       "counters file of layout version 2 (an older plug-in's); this wj2rv_stat reads version 6"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.set);
    const auto r = dump(std::string(c.args) + " '" + path() + "'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.rfind("wj2rv_stat: " + path() + ": ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(requests(0) + requests(1), 0u);
    change([](wj_stats_header& h, auto& markets) {
      h.pid = ::getpid();
      h.layout_version = WJ_STATS_LAYOUT_VERSION;
      for (wj_stats_market& m : markets) {
        m.open = 1;
        m.recorder_ring = 32;
      }
    });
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
