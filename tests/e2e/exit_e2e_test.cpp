// A host that ends the ordinary way, by returning from main or calling
// exit(), while the receiver thread is busy: exit_host (exit_host.c) loads
// the plug-in, calls the entry, and ends at a chosen moment while both ports
// are flooded, also while its callback is in progress, right after the
// entry returned, and after it unloaded the library. Every run must end with the host's own status
// within its time limit, and the callback must never run once exit has begun (exit_host ends with
// status 5 if it does). Run many times per case: the faults these catch are races.
// ExitStress runs such exits at random moments under the whole load, in
// parallel lanes, as many as a long run asks for. ExitTimersEnd holds ACE's
// timer thread inside a timer's upcall and shows that the plug-in's timers
// are ended, that upcall waited out, before the exit goes on. The exit's
// parts (platform/receiver_lifetime.h, exit_timers.h, fenced_timer_queue.h)
// have no test file of their own: they are tested here, the fenced queue
// also in receive/linux_proactor_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ace_host_program.h"
#include "feed_encoder.h"
#include "feed_packets.h"
#include "host_process.h"
#include "platform/exit_timers.h"
#include "platform/fenced_timer_queue.h"
#include "private_network.h"
#include "udp_flood.h"
#if defined(__linux__)
#include <ace/POSIX_Asynch_IO.h>
#include <ace/Proactor.h>

#include "receive/linux_proactor.h"
#endif

namespace {

using namespace std::chrono_literals;
using namespace wj::feed;
using wj::decode::Market;
using wj::test::ace_host_program;  // takes exit_host's arguments too
using wj::test::Destination;
using wj::test::feed_ports_ini;
using wj::test::Flood;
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

struct ExitCase {
  const char* name;
  int run_ms;       // from the entry's return to the end of main
  int callback_ms;  // each delivery blocks this long
  const char* how;  // "return", "exit" or "unload" (the library first)
  bool flood;
  const char* extra_ini = "";  // further zqtsvr.ini lines
  bool ace_host = false;       // ace_host, which uses ACE's Proactor itself, not exit_host
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

// What a failed run left in `dir` for its report: the plug-in log's last
// lines and the dumps that were never finished.
std::string leftovers(const std::filesystem::path& dir) {
  std::string text;
  const auto log = dir / "wjudp.log";
  if (std::filesystem::exists(log)) {
    const std::string all = wj::test::read_file(log);
    const std::size_t tail = 2000;
    text += "wjudp.log, last bytes:\n" + (all.size() > tail ? all.substr(all.size() - tail) : all);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".part")
      text += "unfinished: " + entry.path().filename().string() + "\n";
  return text;
}

class OrdinaryExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(OrdinaryExit, EveryRunEndsWithTheHostsStatusInTime) {
  const ExitCase& c = GetParam();
  TempDir dir;
  const auto sh = free_udp_port();
  const auto sz = free_udp_port();
  const auto program = c.ace_host ? ace_host_program() : exit_host_program();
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
  int failed_wine_starts = 0;
  std::string first_failure;
  for (int i = 0; i < runs; ++i) {
    const wj::test::RunOutcome out = wj::test::run_host_program(
        dir.path(), program.filename().string(),
        {"-", std::to_string(c.run_ms), std::to_string(c.callback_ms), c.how}, limit);
    failed_wine_starts += out.failed_wine_starts;
    const bool ok = !out.timed_out && WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0;
    if (!ok && failed++ == 0) {
      first_failure =
          "run " + std::to_string(i) +
          (out.timed_out             ? ": timed out"
           : WIFSIGNALED(out.status) ? ": signal " + std::to_string(WTERMSIG(out.status))
                                     : ": status " + std::to_string(WEXITSTATUS(out.status))) +
          "\n" + out.standard_error + leftovers(dir.path());
    }
    std::smatch m;
    if (std::regex_search(out.standard_error, m,
                          std::regex("(?:exit|ace)_host: ([0-9]+) deliveries")) &&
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
  std::printf(
      "%s: %d runs, %d failed, %d with deliveries, %d dump files, %d starts Wine gave up on\n",
      c.name, runs, failed, delivered_runs, dumps, failed_wine_starts);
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
        ExitCase{"ReturnWhileFloodedAndDumping", 300, 0, "return", true, "WJ_UDP_RECORDER=1024\n"},
        // A host dispatching ACE's Proactor singleton itself until it ends.
        ExitCase{"AceHostReturnsWhileFlooded", 300, 0, "return", true, "", true},
        ExitCase{"AceHostExitsWhileFlooded", 300, 0, "exit", true, "", true},
        ExitCase{"AceHostReturnsWhileTheCallbackRuns", 300, 200, "return", true, "", true},
        ExitCase{"AceHostEndsAceWhileFlooded", 300, 0, "object_manager", true, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A count from the environment; `fallback` when unset or not positive.
int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

struct StressFigures {
  int runs = 0;
  int exits = 0;               // runs that called exit() rather than return
  int crashed = 0;             // ended by a signal
  int hung = 0;                // killed at the time limit
  int wrong_status = 0;        // ended with a status other than the host's own 0
  int busy_runs = 0;           // runs of 200 ms or more
  int delivered = 0;           // busy runs whose callback got deliveries
  int rejoined = 0;            // runs in which SZ re-joined its group
  int dumps = 0;               // dump files left in the lanes' directories
  int failed_wine_starts = 0;  // starts Wine gave up on, made again
  std::string first_failure;

  void add(const StressFigures& o) {
    runs += o.runs;
    exits += o.exits;
    crashed += o.crashed;
    hung += o.hung;
    wrong_status += o.wrong_status;
    busy_runs += o.busy_runs;
    delivered += o.delivered;
    rejoined += o.rejoined;
    dumps += o.dumps;
    failed_wine_starts += o.failed_wine_starts;
    if (first_failure.empty()) first_failure = o.first_failure;
  }
};

struct StressLane {
  int index;
  int runs;
  std::uint16_t sh;
  std::uint16_t sz;
  std::filesystem::path program;  // exit_host or ace_host
  std::filesystem::path dir;      // holds copies of it and of the plug-in
};

// One lane's exits, one after another, with its own directory, ports and
// flood; the moments from `seed` and the lane's index.
StressFigures run_stress_lane(const StressLane& lane, std::uint32_t seed) {
  const std::filesystem::path& dir = lane.dir;
  const auto& program = lane.program;
  const char* other_plugin = std::getenv("WJ_EXIT_PLUGIN");
  const std::string plugin_arg =
      other_plugin != nullptr && *other_plugin != '\0' && !host_platform().wine ? other_plugin
                                                                                : "-";
  const std::string group = "239.40.0." + std::to_string(lane.index + 1);
  wj::test::write_file(
      dir / "zqtsvr.ini",
      feed_ports_ini(lane.sh, lane.sz,
                     "WJ_UDP_RECORDER=1024\nWJ_UDP_GROUP_SZ=" + group + "\nWJ_UDP_REJOIN_S=1\n"));
  in_addr group_address{};
  ::inet_pton(AF_INET, group.c_str(), &group_address);
  const Flood flood(
      {INADDR_LOOPBACK, lane.sh}, {ntohl(group_address.s_addr), lane.sz},
      {.bad_sh = true, .bad_sz = true, .threads = 1, .sz_bursts = lane.index % 2 == 1});

  std::mt19937 random(seed + static_cast<std::uint32_t>(lane.index));
  std::uniform_int_distribution<int> moment(1, 1200);
  const auto limit = host_platform().wine ? 30s : 10s;
  const std::regex deliveries("(?:exit|ace)_host: ([0-9]+) deliveries");
  const std::string rejoin_line = "WJ_UDP_GROUP_SZ=" + group + ": no datagram for 1 s";
  StressFigures f;
  for (int i = 0; i < lane.runs; ++i) {
    const int run_ms = random() % 10 == 0 ? 0 : moment(random);
    const bool call_exit = random() % 2 == 0;
    const wj::test::RunOutcome out = wj::test::run_host_program(
        dir, program.filename().string(),
        {plugin_arg, std::to_string(run_ms), "0", call_exit ? "exit" : "return"}, limit);
    ++f.runs;
    f.failed_wine_starts += out.failed_wine_starts;
    if (call_exit) ++f.exits;
    std::string failure;
    if (out.timed_out) {
      ++f.hung;
      failure = "hung";
    } else if (WIFSIGNALED(out.status)) {
      ++f.crashed;
      failure = "signal " + std::to_string(WTERMSIG(out.status));
    } else if (!WIFEXITED(out.status) || WEXITSTATUS(out.status) != 0) {
      ++f.wrong_status;
      failure = "status " + std::to_string(WEXITSTATUS(out.status));
    }
    if (!failure.empty() && f.first_failure.empty()) {
      f.first_failure = "lane " + std::to_string(lane.index) + ", run " + std::to_string(i) + " (" +
                        std::to_string(run_ms) + " ms, " + (call_exit ? "exit" : "return") +
                        "): " + failure + "\n" + out.standard_error + leftovers(dir);
    }
    std::smatch m;
    if (run_ms >= 200) {
      ++f.busy_runs;
      if (std::regex_search(out.standard_error, m, deliveries) && std::stol(m[1]) > 0)
        ++f.delivered;
    }
    if (out.standard_error.find(rejoin_line) != std::string::npos) ++f.rejoined;
    // The decoder's lines for the bad datagrams: not needed, and they add up.
    std::error_code ignored;
    std::filesystem::remove(dir / "wjudp.log", ignored);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".pcapng") ++f.dumps;
  return f;
}

// Ordinary exits at random moments under everything the plug-in's threads
// do at once: both ports flooded with bad datagrams among the good ones,
// the counters and their heartbeat on, the flight recorders dumping and
// ticking, SZ received through a group with a re-join after a second of
// silence (in a network namespace of the test's own, private_network.h).
// Each run returns from main or calls exit() 0 to 1.2 s after the entry
// returned, a tenth of them at once. Exits run in parallel lanes, each with
// its own directory, ports and flood; in every other lane SZ's flood comes
// in bursts, so that some exits come while SZ re-joins. The faults this
// catches are rare races (a timer expiring while ACE closes the Proactor was
// one in several hundred exits): WJ_EXIT_STRESS_RUNS sets the number of
// exits for a long run, WJ_EXIT_STRESS_LANES the lanes, WJ_EXIT_STRESS_SEED
// the random moments; WJ_EXIT_PLUGIN names another build of the plug-in to
// load (Linux), to see an older one fail.
void run_exit_stress(const std::filesystem::path& program, const char* name) {
  ASSERT_EQ(wj::test::enter_private_network(), "") << "no private network namespace";
  const int total = env_count("WJ_EXIT_STRESS_RUNS", host_platform().wine ? 48 : 300);
  const int lanes = std::min(env_count("WJ_EXIT_STRESS_LANES", 6), total);
  const auto seed = static_cast<std::uint32_t>(
      env_count("WJ_EXIT_STRESS_SEED", static_cast<int>(std::random_device{}() & 0x7FFFFFFF)));

  std::vector<StressLane> plan;
  std::set<std::uint16_t> ports;
  // The lanes' programs are copied before any lane starts one: a file still
  // open for writing in this process while another lane forks is held open
  // by that child until it execs, and starting the copy then fails (ETXTBSY).
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int l = 0; l < lanes; ++l) {
    const auto& dir = dirs.emplace_back(std::make_unique<TempDir>())->path();
    std::filesystem::copy_file(program, dir / program.filename());
    std::filesystem::copy_file(host_platform().plugin, dir / host_platform().plugin.filename());
    StressLane lane{l, total / lanes + (l < total % lanes ? 1 : 0), 0, 0, program, dir};
    // Distinct ports for all lanes, though each was free when it was found.
    while (lane.sh == 0 || !ports.insert(lane.sh).second) lane.sh = free_udp_port();
    while (lane.sz == 0 || !ports.insert(lane.sz).second) lane.sz = free_udp_port();
    plan.push_back(lane);
  }
  std::vector<StressFigures> figures(plan.size());
  std::vector<std::string> lane_errors(plan.size());
  std::vector<std::thread> workers;
  for (std::size_t l = 0; l < plan.size(); ++l) {
    workers.emplace_back([&, l] {
      try {
        figures[l] = run_stress_lane(plan[l], seed);
      } catch (const std::exception& e) {
        lane_errors[l] = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  StressFigures all;
  for (const auto& f : figures) all.add(f);
  for (const auto& e : lane_errors) EXPECT_EQ(e, "") << "a lane could not run";

  std::printf(
      "%s: %d exits (%d by exit(), %d by return) in %d lanes, seed %u: %d crashed, %d "
      "hung, %d with another status; %d of %d busy runs with deliveries, %d re-joined, %d dump "
      "files; %d starts Wine gave up on, made again\n",
      name, all.runs, all.exits, all.runs - all.exits, lanes, seed, all.crashed, all.hung,
      all.wrong_status, all.delivered, all.busy_runs, all.rejoined, all.dumps,
      all.failed_wine_starts);
  EXPECT_EQ(all.crashed + all.hung + all.wrong_status, 0)
      << all.crashed << " crashed, " << all.hung << " hung, " << all.wrong_status
      << " ended with another status, of " << all.runs << "; first: " << all.first_failure;
  // The flood reached the callback, so exits began while the receivers were
  // busy; and the recorders' writer was at work.
  EXPECT_GT(all.delivered, all.busy_runs / 2);
  EXPECT_GT(all.dumps, 0);
}

TEST(ExitStress, RandomMomentsUnderFullLoadEndWithTheHostsStatus) {
  run_exit_stress(exit_host_program(), "ExitStress");
}

// The same with a host that dispatches ACE's Proactor singleton itself while
// the plug-in runs on its own: each run also checks (ace_host's status) that
// every delivery came on the receiver thread, the singleton stayed the
// host's and the host's own datagrams all came on the host's thread.
TEST(ExitStress, AceHostAtRandomMomentsUnderFullLoadEndsWithItsStatus) {
  run_exit_stress(ace_host_program(), "ExitStress with an ACE host");
}

#if defined(__linux__)
// The plug-in's timers at exit (platform/exit_timers.h), on a Proactor of the
// test's own whose implementation can hold ACE's timer thread inside a
// timer's upcall: while held, each post of an expiry waits.
class HoldingProactor : public wj::receive::LinuxProactor {
 public:
  int post_completion(ACE_POSIX_Asynch_Result* result) override {
    {
      std::unique_lock<std::mutex> held(lock_);
      ++posts_;
      changed_.notify_all();
      changed_.wait(held, [this] { return !holding_; });
    }
    return LinuxProactor::post_completion(result);
  }

  void hold(bool on) {
    const std::lock_guard<std::mutex> guard(lock_);
    holding_ = on;
    changed_.notify_all();
  }

  int posts() {
    const std::lock_guard<std::mutex> guard(lock_);
    return posts_;
  }

  bool await_posts(int n) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, 5s, [&] { return posts_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  int posts_ = 0;
};

class Quiet : public ACE_Handler {};

struct TimerEndCase {
  const char* name;
  bool whole_registry;                           // Registry::end, else Timer::cancel
  wj::platform::exit_timers::Start start_after;  // what starting a timer gives afterwards
};

void PrintTo(const TimerEndCase& c, std::ostream* os) { *os << c.name; }

class ExitTimersEnd : public ::testing::TestWithParam<TimerEndCase> {
 protected:
  void SetUp() override {
    impl_ = new HoldingProactor;
    ASSERT_TRUE(impl_->is_open());
    proactor_ = std::make_unique<ACE_Proactor>(impl_, true, &queue_);
  }
  void TearDown() override {
    impl_->hold(false);
    proactor_.reset();
  }

  wj::platform::FencedTimerQueue queue_;  // outlives the Proactor, which only closes it
  HoldingProactor* impl_ = nullptr;
  std::unique_ptr<ACE_Proactor> proactor_;
  wj::platform::exit_timers::Registry registry_;
};

TEST_P(ExitTimersEnd, WaitsOutTheExpiryUnderWayAndNoneFollows) {
  using wj::platform::exit_timers::Start;
  const TimerEndCase& c = GetParam();
  Quiet handler;
  wj::platform::exit_timers::Timer timer(registry_);
  impl_->hold(true);
  ASSERT_EQ(timer.start(*proactor_, handler, ACE_Time_Value(0, 10'000)), Start::started);
  ASSERT_TRUE(impl_->await_posts(1)) << "the timer expired";
  // ACE's timer thread is now inside the upcall, with the queue's mutex
  // released: a cancel alone would return at once.
  std::atomic<bool> ended{false};
  std::atomic<bool> in_time{false};
  std::thread ender([&] {
    if (c.whole_registry) {
      in_time = registry_.end(5s);
    } else {
      timer.cancel();
      in_time = true;
    }
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended) << "returned while the upcall still ran";
  impl_->hold(false);
  ender.join();
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(timer.running());
  const int posts = impl_->posts();
  std::this_thread::sleep_for(100ms);  // ten intervals
  EXPECT_EQ(impl_->posts(), posts) << "an expiry came after the end";

  wj::platform::exit_timers::Timer later(registry_);
  EXPECT_EQ(later.start(*proactor_, handler, ACE_Time_Value(0, 10'000)), c.start_after);
  EXPECT_EQ(later.running(), c.start_after == Start::started);
  EXPECT_EQ(registry_.ended(), c.whole_registry);
}

INSTANTIATE_TEST_SUITE_P(Timers, ExitTimersEnd,
                         ::testing::Values(TimerEndCase{"RegistryEndRefusesLaterTimers", true,
                                                        wj::platform::exit_timers::Start::refused},
                                           TimerEndCase{"TimerCancelLeavesTheRegistryOpen", false,
                                                        wj::platform::exit_timers::Start::started}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
