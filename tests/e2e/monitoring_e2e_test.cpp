// wj2rv_stat --prometheus of a real host fed over real UDP, the way an
// operator runs it: written to a textfile (write, then rename) that
// node_exporter's textfile collector serves, in a network namespace of the
// test's own. The exposition passes promtool check metrics; node_exporter
// serves it without a scrape error; wj2rv_up is 1 while the host runs, the
// timestamps move, the info metric carries the ports; once the host ended
// wj2rv_up is 0, and with no file at all too. Every metric served is listed,
// with its type, in docs/monitoring.md, and every listed one is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "host_process.h"
#include "private_network.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wj::test::eventually;
using wj::test::free_tcp_port;
using wj::test::run_tool;

// The body of GET /metrics from 127.0.0.1:port; "" when nothing answers.
std::string scrape(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char chunk[65536];
      for (ssize_t n; (n = ::recv(s, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  const std::size_t body = reply.find("\r\n\r\n");
  return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos &&
                 body != std::string::npos
             ? reply.substr(body + 4)
             : std::string();
}

// The value of the sample `name` with `labels` (the text between the braces,
// "" for none) in an exposition; NaN when there is none.
double sample(const std::string& text, const std::string& name, const std::string& labels = "") {
  const std::string head = labels.empty() ? name + " " : name + "{" + labels + "} ";
  const std::size_t at = text.find("\n" + head);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + 1 + head.size()));
}

// Metric name -> type, from an exposition's "# TYPE" lines of wj2rv_.
std::map<std::string, std::string> exposed_types(const std::string& text) {
  std::map<std::string, std::string> types;
  const std::regex line(R"(^# TYPE (wj2rv_[a-z_]+) ([a-z]+)$)");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) types[m[1]] = m[2];
  }
  return types;
}

// Metric name -> type, from the table of metrics in docs/monitoring.md: its
// rows "| `wj2rv_…` | type | …".
std::map<std::string, std::string> documented_types() {
  const std::string document =
      wj::test::read_file(fs::path(WJ_SOURCE_DIR) / "docs" / "monitoring.md");
  std::map<std::string, std::string> types;
  const std::regex row(R"(^\| `(wj2rv_[a-z_]+)` \| ([a-z]+) \|)");
  std::istringstream lines(document);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, row)) types[m[1]] = m[2];
  }
  return types;
}

class NodeExporter {
 public:
  NodeExporter(const fs::path& textfiles, const fs::path& log) : port_(free_tcp_port()) {
    const wj::test::ToolResult r = run_tool(
        "prometheus-node-exporter --web.listen-address=127.0.0.1:" + std::to_string(port_) +
        " --collector.disable-defaults --collector.textfile --collector.textfile.directory='" +
        textfiles.string() + "' >'" + log.string() + "' 2>&1 & echo $!");
    pid_ = r.status == 0 ? std::stoi(r.output) : -1;
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  bool started() const { return pid_ > 0; }
  std::string metrics() const { return scrape(port_); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(Monitoring, NodeExporterServesTheCountersLiveStaleAndMissing) {
  if (wj::test::host_platform().wine) GTEST_SKIP() << "the Linux build's exposition";
  const std::string network = wj::test::enter_private_network();
  ASSERT_EQ(network, "");
  wj::test::TempDir dir;
  const fs::path host_dir = dir.path() / "host";
  const fs::path textfiles = dir.path() / "textfile";
  fs::create_directories(host_dir);
  fs::create_directories(textfiles);
  const std::uint16_t sh = wj::test::free_udp_port();
  const std::uint16_t sz = wj::test::free_udp_port();
  wj::test::HostProcess host(host_dir, wj::test::feed_ports_ini(sh, sz));
  host.start({"--quiet"});
  ASSERT_TRUE(eventually([&] {
    return wj::test::udp_port_bound(sh) && wj::test::udp_port_bound(sz);
  })) << host.standard_error();
  const std::string stat = std::string(WJ_STAT_PATH) + " --prometheus '" + host_dir.string() + "'";
  const auto feed = [&](int count) {
    const auto r = run_tool(std::string(WJ_FEED_SIM_PATH) + " --quiet --rate 2000 --count " +
                            std::to_string(count) + " --bad-ratio 0.05 --sh-port " +
                            std::to_string(sh) + " --sz-port " + std::to_string(sz));
    ASSERT_EQ(r.status, 0) << r.output;
  };
  // As cron would: a temporary file renamed into the collector's folder.
  const auto write_textfile = [&] {
    const fs::path tmp = textfiles / "wj2rv.prom.tmp";
    const auto r = run_tool(stat + " >'" + tmp.string() + "' && mv '" + tmp.string() + "' '" +
                            (textfiles / "wj2rv.prom").string() + "'");
    EXPECT_EQ(r.status, 0) << "an exposition is written, so the status is 0";
  };
  NodeExporter exporter(textfiles, dir.path() / "node_exporter.log");
  ASSERT_TRUE(exporter.started());
  ASSERT_TRUE(eventually([&] { return !exporter.metrics().empty(); }, 10s))
      << wj::test::read_file(dir.path() / "node_exporter.log");

  feed(200);
  ASSERT_TRUE(eventually([&] {
    const std::string text = run_tool(stat).output;
    return sample(text, "wj2rv_datagrams_total", "market=\"sh\"") +
               sample(text, "wj2rv_datagrams_total", "market=\"sz\"") ==
           200;
  })) << run_tool(stat).output;
  const auto lint = run_tool(stat + " | promtool check metrics 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  write_textfile();
  const std::string first = exporter.metrics();
  EXPECT_EQ(sample(first, "node_textfile_scrape_error"), 0) << first;
  EXPECT_EQ(sample(first, "wj2rv_up"), 1) << first;
  const std::string info_sh = "wj2rv_info{group=\"\",iface=\"\",library_version=\"";
  EXPECT_NE(first.find(info_sh), std::string::npos) << first;
  EXPECT_NE(first.find("market=\"sh\",port=\"" + std::to_string(sh) + "\",source=\"\"} 1\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("market=\"sz\",port=\"" + std::to_string(sz) + "\",source=\"\"} 1\n"),
            std::string::npos)
      << first;
  const double now_s = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const double heartbeat = sample(first, "wj2rv_heartbeat_timestamp_seconds");
  const double last_sh = sample(first, "wj2rv_last_datagram_timestamp_seconds", "market=\"sh\"");
  EXPECT_NEAR(heartbeat, now_s, 5);
  EXPECT_NEAR(last_sh, now_s, 5);
  EXPECT_NEAR(sample(first, "wj2rv_market_clock_timestamp_seconds", "market=\"sh\""), now_s, 5);
  EXPECT_LE(sample(first, "wj2rv_start_time_seconds"), heartbeat);
  EXPECT_EQ(first.find("wj2rv_port"), std::string::npos);

  // docs/monitoring.md lists every metric served, with its type, and every
  // metric it lists is served.
  const std::map<std::string, std::string> served = exposed_types(first);
  const std::map<std::string, std::string> listed = documented_types();
  EXPECT_EQ(served, listed);
  EXPECT_GE(served.size(), 25u);

  std::this_thread::sleep_for(1100ms);
  feed(20);
  ASSERT_TRUE(eventually([&] {
    return sample(run_tool(stat).output, "wj2rv_last_datagram_timestamp_seconds", "market=\"sh\"") >
           last_sh;
  }));
  write_textfile();
  const std::string second = exporter.metrics();
  EXPECT_GT(sample(second, "wj2rv_heartbeat_timestamp_seconds"), heartbeat) << second;
  EXPECT_GT(sample(second, "wj2rv_last_datagram_timestamp_seconds", "market=\"sh\""), last_sh);
  EXPECT_EQ(sample(second, "wj2rv_up"), 1);

  // The host ends: its file stays, stale.
  host.stop();
  write_textfile();
  const std::string stale = exporter.metrics();
  EXPECT_EQ(sample(stale, "wj2rv_up"), 0) << stale;
  EXPECT_EQ(sample(stale, "node_textfile_scrape_error"), 0) << stale;
  EXPECT_GT(sample(stale, "wj2rv_datagrams_total", "market=\"sh\""), 0) << "the last counts stay";

  // No file at all: wj2rv_up 0 and nothing else of wj2rv.
  fs::remove(host_dir / "wjudp.stats");
  write_textfile();
  const std::string missing = exporter.metrics();
  EXPECT_EQ(sample(missing, "wj2rv_up"), 0) << missing;
  EXPECT_EQ(sample(missing, "node_textfile_scrape_error"), 0) << missing;
  EXPECT_EQ(exposed_types(missing).size(), 1u) << missing;
  EXPECT_EQ(run_tool(stat + " | promtool check metrics 2>&1").status, 0);
}

}  // namespace
