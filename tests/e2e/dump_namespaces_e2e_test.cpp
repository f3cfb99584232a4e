// Two hosts as two containers sharing one dump volume: each in a pid
// namespace of its own, where it is pid 1, both writing into one dump
// folder (WJ_UDP_DUMP_DIR), their own folders apart. Under a steady load
// both dump each market for the same triggers in the same second: every
// dump is written whole, holds only its own host's datagrams, and none is
// removed by the other host. Needs root (CI runs as root) for the
// namespaces; skipped, saying why, where unshare is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feed_packets.h"
#include "host_process.h"
#include "pcapng_reader.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wj::decode::Market;
using wj::feed::PacketBuilder;
using wj::test::eventually;
using wj::test::HostProcess;
using wj::test::read_file;
using wj::test::TempDir;

// unshare, found on the PATH (the host is started without a shell), with
// its options; empty when there is none.
const std::vector<std::string>& pid_namespace_runner() {
  static const std::vector<std::string> runner = [] {
    std::string path = wj::test::run_tool("command -v unshare").output;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (path.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{path, "--pid", "--fork", "--mount-proc", "--kill-child"};
  }();
  return runner;
}

// Why this machine cannot run a program in a pid namespace of its own, or
// "" when it can.
std::string pid_namespace_refused() {
  if (pid_namespace_runner().empty()) return "no unshare on the PATH (util-linux)";
  std::string command;
  for (const std::string& word : pid_namespace_runner()) command += word + " ";
  const auto run = wj::test::run_tool(command + "true 2>&1");
  if (run.status == 0) return "";
  return "unshare --pid --fork --mount-proc refused (it needs root, or user namespaces): " +
         run.output;
}

// The process whose parent is `parent`, or -1.
pid_t child_of(pid_t parent) {
  const std::string children = read_file("/proc/" + std::to_string(parent) + "/task/" +
                                         std::to_string(parent) + "/children");
  return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

// The ids of `pid` in its pid namespaces, outermost first (the NSpid line).
std::vector<long> namespace_ids(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::vector<long> ids;
  while (std::getline(status, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    long id = 0;
    while (fields >> id) ids.push_back(id);
  }
  return ids;
}

// wj2rv_quote_host as pid 1 of a pid namespace of its own (unshare forks it).
// A signal from outside reaches a namespace's first process only through a
// handler of its own, as wj2rv_quote_host has for SIGTERM; unshare itself
// ignores SIGTERM and ends with its child.
class NamespacedHost {
 public:
  NamespacedHost(const fs::path& dir, const std::string& ini) : host_(dir, ini) {}
  ~NamespacedHost() { stop(); }

  // Starts the host; false, with the reason, when it is not pid 1 of a
  // namespace of its own.
  bool start(std::string& why) {
    host_.start({"--quiet"}, pid_namespace_runner());
    if (!eventually([&] { return (inner_ = child_of(host_.pid())) > 0; })) {
      why = "unshare started no host: " + host_.standard_error();
      return false;
    }
    const std::vector<long> ids = namespace_ids(inner_);
    if (ids.size() != 2 || ids[1] != 1) {
      why = "the host is not pid 1 of its own namespace";
      return false;
    }
    return true;
  }

  void stop() {
    if (inner_ <= 0) return;
    ::kill(inner_, SIGTERM);
    const fs::path proc = "/proc/" + std::to_string(inner_);
    if (!eventually([&] { return !fs::exists(proc); })) ::kill(inner_, SIGKILL);
    host_.stop();
    inner_ = -1;
  }

  const HostProcess& host() const { return host_; }
  // Its standard error without the once-a-second counts.
  std::string warnings() const {
    std::string kept;
    std::istringstream lines(host_.standard_error());
    for (std::string line; std::getline(lines, line);)
      if (!std::regex_search(line, std::regex("^wj2rv_quote_host: [0-9.]+ s ")))
        kept += line + "\n";
    return kept;
  }
  pid_t outer_pid() const { return inner_; }

 private:
  HostProcess host_;
  pid_t inner_ = -1;  // the host, as this test's namespace numbers it
};

std::int32_t today() { return wj::test::local_now().date; }

// A datagram of about 1400 bytes of records the plug-in walks over and
// delivers none of: load for the rings, not for the host's records file.
std::string load_datagram(Market market) {
  PacketBuilder packet;
  packet.header().clock(market, today(), 1);
  while (packet.size() < 1400) packet.skipped(market, '3', 'L');
  return wj::test::datagram(packet);
}

// One datagram that triggers `trigger` on `market`.
std::string trigger_datagram(const std::string& trigger, Market market) {
  if (trigger == "bad_header") return "X" + std::string(60, 'x');
  if (trigger == "bad_type") return wj::test::datagram(PacketBuilder().header().raw("A"));
  if (trigger == "oversized") return std::string(5000, '#');
  // "cut": a summary record short of its end.
  PacketBuilder packet;
  packet.header().clock(market, today(), 1);
  if (market == Market::sh)
    packet.record(wj::feed::ShSummary{});
  else
    packet.record(wj::feed::SzSummary{});
  const std::string whole = wj::test::datagram(packet);
  return whole.substr(0, whole.size() - 10);
}

const std::array<std::string, 4> triggers = {"bad_header", "bad_type", "cut", "oversized"};

struct Feed {
  std::uint16_t sh = 0, sz = 0;
};

// The dumps in `dir` whose trigger is `trigger` ("": any), by name.
std::vector<fs::path> dumps_in(const fs::path& dir, const std::string& trigger = "") {
  const std::regex name("wjudp-s[hz]-[0-9]{8}-[0-9]{6}-([a-z_]+)(-[0-9]+)?\\.pcapng");
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::smatch match;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, match, name) && (trigger.empty() || match[1] == trigger))
      found.push_back(entry.path());
  }
  return found;
}

TEST(HostsInTheirOwnPidNamespaces, KeepEveryDumpOfBothInOneFolder) {
  if (wj::test::host_platform().wine) GTEST_SKIP() << "pid namespaces are the Linux build's";
  const std::string refused = pid_namespace_refused();
  if (!refused.empty()) GTEST_SKIP() << refused;

  TempDir dumps;
  TempDir dirs[2];
  Feed feeds[2];
  std::vector<std::unique_ptr<NamespacedHost>> hosts;
  for (int h = 0; h < 2; ++h) {
    feeds[h] = {wj::test::free_udp_port(), wj::test::free_udp_port()};
    hosts.push_back(std::make_unique<NamespacedHost>(
        dirs[h].path(), wj::test::feed_ports_ini(feeds[h].sh, feeds[h].sz,
                                                 "WJ_UDP_RECORDER=1024\nWJ_UDP_DUMP_DIR=" +
                                                     dumps.path().string() + "\n")));
  }
  for (int h = 0; h < 2; ++h) {
    std::string why;
    ASSERT_TRUE(hosts[h]->start(why)) << why;
  }
  ASSERT_TRUE(eventually([&] {
    for (const Feed& f : feeds)
      if (!wj::test::udp_port_bound(f.sh) || !wj::test::udp_port_bound(f.sz)) return false;
    return true;
  })) << hosts[0]->warnings()
      << hosts[1]->warnings();

  // The load: about 1500 datagrams a second into each of the four ports,
  // until the end; each dump then holds a ring of 1024 of them (1.4 MB) and
  // its aftermath comes at once.
  const std::string load[2] = {load_datagram(Market::sh), load_datagram(Market::sz)};
  std::atomic<bool> loading{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread loader([&] {
    while (loading.load()) {
      for (const Feed& f : feeds) {
        wj::test::send_datagram(f.sh, load[0]);
        wj::test::send_datagram(f.sz, load[1]);
      }
      sent.fetch_add(4);
      std::this_thread::sleep_for(600us);
    }
  });
  struct StopLoad {
    std::atomic<bool>& loading;
    std::thread& loader;
    ~StopLoad() {
      loading.store(false);
      if (loader.joinable()) loader.join();
    }
  } stop_load{loading, loader};
  std::this_thread::sleep_for(1500ms);  // the rings fill

  // One trigger kind at a time (a market dumps one at a time), sent to both
  // hosts' markets at once just after a second begins: all four dumps of a
  // kind have one second in their names, and the two hosts' dumps of a
  // market one name.
  for (const std::string& trigger : triggers) {
    const auto now = std::chrono::system_clock::now();
    const auto next_second = std::chrono::ceil<std::chrono::seconds>(now) + 20ms;
    std::this_thread::sleep_until(next_second);
    for (const Feed& f : feeds) {
      wj::test::send_datagram(f.sh, trigger_datagram(trigger, Market::sh));
      wj::test::send_datagram(f.sz, trigger_datagram(trigger, Market::sz));
    }
    EXPECT_TRUE(eventually([&] { return dumps_in(dumps.path(), trigger).size() >= 4; }))
        << trigger << ": " << dumps_in(dumps.path(), trigger).size() << " dumps\n"
        << hosts[0]->warnings() << hosts[1]->warnings();
  }
  std::this_thread::sleep_for(1500ms);  // any late writes (a part left over would show)
  loading.store(false);
  loader.join();

  // Each dump by its frames' destination port: whose, and whether whole.
  struct Tally {
    int written = 0, whole = 0, with_id = 0;
    std::map<std::string, int> of_kind;  // "<market> <trigger>"
  } tally[2];
  int foreign = 0;
  const std::regex name("wjudp-(s[hz])-[0-9]{8}-[0-9]{6}-([a-z_]+)(-[0-9]+)?\\.pcapng");
  for (const fs::path& dump : dumps_in(dumps.path())) {
    const std::string file = dump.filename().string();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(file, match, name)) << file;
    const bool sh = match[1] == "sh";
    wj::test::Pcapng capture;
    try {
      capture = wj::test::parse_pcapng(read_file(dump));
    } catch (const std::exception& error) {
      ADD_FAILURE() << file << " is not whole: " << error.what();
      continue;
    }
    int owner = -1;
    bool one_owner = !capture.frames.empty();
    int commented = 0;
    for (const auto& frame : capture.frames) {
      int of = -1;
      for (int h = 0; h < 2; ++h)
        if (frame.destination_port == (sh ? feeds[h].sh : feeds[h].sz)) of = h;
      if (owner == -1) owner = of;
      if (of == -1 || of != owner) one_owner = false;
      if (frame.has_comment) {
        ++commented;
        EXPECT_EQ(frame.comment.rfind(match[2].str() + ": ", 0), 0u)
            << file << ": " << frame.comment;
      }
    }
    if (!one_owner || owner < 0) {
      ++foreign;
      ADD_FAILURE() << file << " holds datagrams of no one host";
      continue;
    }
    Tally& t = tally[owner];
    ++t.written;
    if (commented == 1 && capture.frames.size() > 8) ++t.whole;
    if (match[3].matched) ++t.with_id;
    ++t.of_kind[match[1].str() + " " + match[2].str()];
  }
  const std::size_t kinds = 2 * triggers.size();
  for (int h = 0; h < 2; ++h) {
    const std::vector<long> ids = namespace_ids(hosts[h]->outer_pid());
    std::printf(
        "host %c (pid %ld in its namespace, %d outside): dumps written %d, whole %d, "
        "under the name with its id %d, of %zu market and trigger kinds\n",
        'A' + h, ids.size() > 1 ? ids[1] : -1L, static_cast<int>(hosts[h]->outer_pid()),
        tally[h].written, tally[h].whole, tally[h].with_id, kinds);
  }
  std::printf("load: %llu datagrams sent; dumps of no one host: %d\n",
              static_cast<unsigned long long>(sent.load()), foreign);

  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE(h == 0 ? "host A" : "host B");
    EXPECT_EQ(tally[h].written, static_cast<int>(kinds));
    EXPECT_EQ(tally[h].whole, static_cast<int>(kinds));
    for (const auto& [kind, count] : tally[h].of_kind) EXPECT_EQ(count, 1) << kind;
    const std::string err = hosts[h]->warnings();
    EXPECT_EQ(err.find("not written"), std::string::npos) << err;
    EXPECT_TRUE(hosts[h]->host().running());
  }
  // The two hosts of one id share each name's second: one of them has the
  // plain name, the other the name with the id, for each of the eight.
  EXPECT_EQ(tally[0].with_id + tally[1].with_id, static_cast<int>(kinds));
  for (const auto& entry : fs::directory_iterator(dumps.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

}  // namespace
