// wj2rv_feed_sim: a synthetic SH and SZ Level-2 feed, sent over UDP and/or written
// to a capture, with the counts a host should see.
//
// Each datagram's clock record is stamped with the local time at the moment
// the datagram is sent (shifted by --clock-offset), and the datagram is then
// run through the plug-in's own decoder with that moment as its clock: the
// deliveries it makes are the records a host should receive.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/help_format.h"
#include "common/option_checks.h"
#include "common/record_checksum.h"
#include "common/version_flag.h"
#include "feed/feed_counts.h"
#include "feed/feed_schedule.h"
#include "feed/ini_ports.h"
#include "feed/pcap_file.h"
#include "feed/port_options.h"
#include "feed/route_options.h"
#include "feed/udp_sender.h"
#include "platform/platform.h"

namespace {

using namespace wj::tools;
using wj::decode::Market;

struct Options {
  std::string host = "127.0.0.1";
  SendRoute route;
  FeedPorts ports;
  std::string markets = "both";
  ScheduleConfig schedule;
  std::int64_t clock_offset = 0;
  double speed = 1.0;
  double rate = 0;  // datagrams per second; 0: the natural cadence
  std::uint64_t burst = 0;
  double duration = -1;     // seconds; negative: no limit
  std::uint64_t count = 0;  // 0: no limit
  double bad_ratio = 0;
  std::string pcap;
  bool send = false;
  bool quiet = false;
  bool checksum = false;       // print the checksum of the records a host should receive
  std::string expect_records;  // write those records to this file (wj2rv_quote_host's format)
  std::uint64_t expect_max = UINT64_MAX;
};

// --clock-offset: a century either way keeps every clock record's date in
// the years the clock holds.
constexpr std::int64_t max_clock_offset = 100LL * 366 * 24 * 3600;

std::atomic<bool> stop_requested{false};
void on_stop(int) { stop_requested.store(true); }

// The wall-clock moment a datagram is sent: its clock, its capture stamp and
// the decoder's "now".
struct Moment {
  std::int64_t seconds;
  std::int32_t microseconds;
};

Moment wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec / 1000)};
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_until_monotonic(double when) {
  const double left = when - monotonic_seconds();
  if (left <= 0) return;
  const double capped = std::min(left, 0.1);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(capped);
  ts.tv_nsec = static_cast<long>((capped - static_cast<double>(ts.tv_sec)) * 1e9);
  ::nanosleep(&ts, nullptr);
}

// What a host should receive, seen through the decoder's deliveries: their
// checksum and, optionally, the first of them written as wj2rv_quote_host does.
class ExpectedRecords : public DecodeObserver {
 public:
  explicit ExpectedRecords(const Options& o) : left_(o.expect_max) {}

  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "wb");
    return file_ != nullptr;
  }
  bool close() { return file_ == nullptr || (std::fclose(file_) == 0 && !failed_); }
  const RecordChecksums& checksums() const { return checksums_; }

  void on_records(const ExtHqRecord* records, int count) override {
    const auto* bytes = reinterpret_cast<const unsigned char*>(records);
    const auto n = static_cast<std::uint32_t>(count);
    for (std::uint32_t i = 0; i < n; ++i) checksums_.add(bytes + std::size_t{i} * record_size);
    if (file_ == nullptr) return;
    if (left_ < n) {
      left_ = 0;
      return;
    }
    left_ -= n;
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    if (std::fwrite(prefix, 1, 4, file_) != 4 || std::fwrite(bytes, record_size, n, file_) != n) {
      failed_ = true;
    }
  }
  void on_log(const char*) override {}

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::uint64_t left_;
  RecordChecksums checksums_;
};

struct Run {
  const Options& options;
  FeedSchedule schedule;
  MarketCounter sh{Market::sh};
  MarketCounter sz{Market::sz};
  Random bad_random;
  UdpSender sender;
  PcapWriter pcap;
  bool sending = false;
  std::array<std::uint64_t, 4> bad_kinds{};  // by BadKind
  std::uint64_t taken = 0;
  ExpectedRecords expected;

  explicit Run(const Options& o)
      : options(o), schedule(o.schedule), bad_random(o.schedule.seed ^ 0x5bd1e995u), expected(o) {}

  MarketCounter& counter(Market m) { return m == Market::sh ? sh : sz; }
  std::uint16_t port(Market m) const {
    return static_cast<std::uint16_t>(m == Market::sh ? options.ports.sh_port
                                                      : options.ports.sz_port);
  }

  // Stamps, spoils (at --bad-ratio), counts and records one datagram. False,
  // with nothing sent, when the clock (shifted) is outside the years 1 to
  // 9999.
  bool prepare(Datagram& d) {
    const Moment now = wall_now();
    const std::optional<wj::platform::LocalTime> shifted =
        local_time_of(now.seconds + options.clock_offset);
    const std::optional<wj::platform::LocalTime> local = local_time_of(now.seconds);
    if (!shifted || !local) return false;
    const wj::platform::LocalTime& clock = *shifted;
    stamp_clock(d, clock.year * 10000 + clock.month * 100 + clock.day,
                static_cast<std::uint32_t>(clock.hour * 10000 + clock.minute * 100 + clock.second));
    if (options.bad_ratio > 0 && bad_random.unit() < options.bad_ratio) {
      const auto kind = static_cast<BadKind>(1 + bad_random.below(3));
      ++bad_kinds[static_cast<std::size_t>(make_bad(d, kind, bad_random))];
    }
    counter(d.market).count(d.bytes.data(), d.bytes.size(), *local, &expected);
    if (pcap.is_open()) {
      pcap.write({sending ? sender.address() : 0x7f000001,
                  sending ? sender.local_port() : std::uint16_t{40000}},
                 {sending ? sender.address() : 0x7f000001, port(d.market)}, d.bytes, now.seconds,
                 now.microseconds);
    }
    return true;
  }
};

void print_progress(const Run& run, double elapsed) {
  const MarketCounts& a = run.sh.counts();
  const MarketCounts& b = run.sz.counts();
  std::fprintf(stderr,
               "wj2rv_feed_sim: %.1f s SH datagrams=%" PRIu64 " records=%" PRIu64
               " deliver=%" PRIu64 " | SZ datagrams=%" PRIu64 " records=%" PRIu64
               " deliver=%" PRIu64 "\n",
               elapsed, a.datagrams, a.records, a.delivered, b.datagrams, b.records, b.delivered);
}

void print_final(const Run& run, double elapsed) {
  const MarketCounts& a = run.sh.counts();
  const MarketCounts& b = run.sz.counts();
  std::printf("wj2rv_feed_sim: %.1f s, %" PRIu64 " datagrams sent (SH %" PRIu64 ", SZ %" PRIu64
              "), %" PRIu64 " malformed (header %" PRIu64 ", type %" PRIu64 ", cut %" PRIu64 ")\n",
              elapsed, a.datagrams + b.datagrams, a.datagrams, b.datagrams,
              run.bad_kinds[1] + run.bad_kinds[2] + run.bad_kinds[3], run.bad_kinds[1],
              run.bad_kinds[2], run.bad_kinds[3]);
  std::printf("%s\n%s\n", summary_line(Market::sh, a).c_str(), summary_line(Market::sz, b).c_str());
  std::printf("should_receive SH=%" PRIu64 " SZ=%" PRIu64 " total=%" PRIu64
              " rejected_by_time_test=%" PRIu64 "\n",
              a.delivered, b.delivered, a.delivered + b.delivered, a.rejected + b.rejected);
  if (run.options.checksum) std::printf("%s\n", run.expected.checksums().line().c_str());
  if (run.sender.send_errors() != 0) {
    std::printf("send_errors=%" PRIu64 " (last: %s)\n", run.sender.send_errors(),
                run.sender.last_error().c_str());
  }
  std::fflush(stdout);
}

int run_feed(const Options& options) {
  Run run(options);
  std::string error;
  run.sending = options.pcap.empty() || options.send;
  // What the system refuses here is a runtime failure (status 1), as a
  // failed send is; a bad command line was refused before (status 2).
  if (run.sending && !run.sender.open(options.host, error, options.route)) {
    std::fprintf(stderr, "wj2rv_feed_sim: %s\n", error.c_str());
    return 1;
  }
  if (!options.expect_records.empty() && !run.expected.open(options.expect_records)) {
    std::fprintf(stderr, "wj2rv_feed_sim: cannot write %s\n", options.expect_records.c_str());
    return 1;
  }
  if (!options.pcap.empty() && !run.pcap.open(options.pcap, error)) {
    std::fprintf(stderr, "wj2rv_feed_sim: cannot write %s: %s\n", options.pcap.c_str(),
                 error.c_str());
    return 1;
  }

  constexpr std::size_t batch_limit = 64;
  const double start = monotonic_seconds();
  double base_wall = start;  // pacing restarts here once the burst is out
  double base_natural = 0;
  std::uint64_t base_index = 0;
  double last_progress = start;
  std::optional<Scheduled> next = run.schedule.next();
  std::vector<Datagram> batch;
  std::vector<Outgoing> outgoing;

  const auto due = [&](std::uint64_t index, double natural) {
    if (index < options.burst) return 0.0;
    if (options.rate > 0) return base_wall + static_cast<double>(index - base_index) / options.rate;
    return base_wall + (natural - base_natural) / options.speed;
  };

  for (;;) {
    const double now = monotonic_seconds();
    const bool out_of_time = options.duration >= 0 && now - start >= options.duration;
    const bool out_of_count = options.count > 0 && run.taken >= options.count;
    if (stop_requested.load() || out_of_time || out_of_count) break;

    batch.clear();
    while (batch.size() < batch_limit && (options.count == 0 || run.taken < options.count) &&
           due(run.taken, next->natural_time) <= monotonic_seconds()) {
      batch.push_back(std::move(next->datagram));
      ++run.taken;
      if (run.taken == options.burst) {
        base_wall = monotonic_seconds();
        base_index = run.taken;
        next = run.schedule.next();
        base_natural = next->natural_time;
        continue;
      }
      next = run.schedule.next();
    }
    if (batch.empty()) {
      double wake = due(run.taken, next->natural_time);
      if (options.duration >= 0) wake = std::min(wake, start + options.duration);
      sleep_until_monotonic(wake);
    } else {
      outgoing.clear();
      for (Datagram& d : batch) {
        if (!run.prepare(d)) {
          std::fprintf(stderr, "wj2rv_feed_sim: the clock is outside the years 1 to 9999\n");
          return 1;
        }
        outgoing.push_back({d.bytes, run.port(d.market)});
      }
      if (run.sending) run.sender.send(outgoing);
    }
    if (!options.quiet && monotonic_seconds() - last_progress >= 1.0) {
      last_progress = monotonic_seconds();
      print_progress(run, last_progress - start);
    }
  }
  if (!run.pcap.close() && !options.pcap.empty()) {
    std::fprintf(stderr, "wj2rv_feed_sim: writing %s failed\n", options.pcap.c_str());
    return 1;
  }
  if (!run.expected.close()) {
    std::fprintf(stderr, "wj2rv_feed_sim: writing %s failed\n", options.expect_records.c_str());
    return 1;
  }
  print_final(run, monotonic_seconds() - start);
  return run.sender.send_errors() == 0 ? 0 : 1;
}

// Takes the ports --ini names; a market the ini turns off is not sent. False,
// with a message, when a port cannot be used or no market is left.
bool apply_ini(Options& o) {
  if (!apply_ini_ports("wj2rv_feed_sim", o.ports)) return false;
  o.schedule.sh &= o.ports.sh_on;
  o.schedule.sz &= o.ports.sz_on;
  if (!o.schedule.sh && !o.schedule.sz) {
    std::fprintf(stderr, "wj2rv_feed_sim: %s turns off every market --markets asks for\n",
                 o.ports.ini.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"wj2rv_feed_sim: a synthetic SH and SZ Level-2 feed over UDP or into a capture",
               "wj2rv_feed_sim"};
  use_plain_help(app);
  add_version_flag(app, "wj2rv_feed_sim");
  name_program_in_errors(app, "wj2rv_feed_sim");
  constexpr double unbounded = std::numeric_limits<double>::infinity();
  constexpr std::uint64_t any_count = std::numeric_limits<std::uint64_t>::max();
  CLI::Option* host = app.add_option("--host", o.host, "destination IPv4 address or name")
                          ->type_name("HOST")
                          ->capture_default_str();
  add_route_options(app, o.route, host);
  add_port_options(app, o.ports, "SH destination port", "SZ destination port");
  app.add_option("--markets", o.markets, "which feeds to send")
      ->type_name("both|sh|sz")
      ->check(CLI::IsMember({"both", "sh", "sz"}))
      ->capture_default_str();
  app.add_option("--sh-instruments", o.schedule.sh_instruments, "SH universe size")
      ->type_name("N")
      ->transform(decimal_in(std::size_t{1}, max_instruments))
      ->capture_default_str();
  app.add_option("--sz-instruments", o.schedule.sz_instruments, "SZ universe size")
      ->type_name("N")
      ->transform(decimal_in(std::size_t{1}, max_instruments))
      ->capture_default_str();
  app.add_option("--cycle", o.schedule.cycle_seconds, "snapshot cycle, seconds")
      ->type_name("SECONDS")
      ->check(finite_in(0.001, 3600.0))
      ->capture_default_str();
  app.add_option("--max-datagram", o.schedule.max_datagram, "largest datagram, bytes")
      ->type_name("BYTES")
      ->transform(decimal_in(min_datagram_size, max_datagram_size))
      ->capture_default_str();
  app.add_option("--clock-every", o.schedule.clock_every,
                 "a clock record in every Nth datagram of a market (0: only the first)")
      ->type_name("N")
      ->transform(decimal_in(std::uint64_t{0}, any_count))
      ->capture_default_str();
  app.add_option("--clock-offset", o.clock_offset, "shift the clock records by SECONDS")
      ->type_name("SECONDS")
      ->transform(decimal_in(-max_clock_offset, max_clock_offset))
      ->capture_default_str();
  app.add_option("--speed", o.speed, "multiply the natural cadence")
      ->type_name("X")
      ->check(finite_in(0, unbounded, true))
      ->capture_default_str();
  app.add_option("--rate", o.rate, "N datagrams per second (both markets) instead of the cadence")
      ->type_name("N")
      ->check(finite_in(0, unbounded, true));
  app.add_option("--burst", o.burst, "send N datagrams back to back first")
      ->type_name("N")
      ->transform(decimal_in(std::uint64_t{0}, any_count));
  app.add_option("--duration", o.duration, "stop after SECONDS")
      ->type_name("SECONDS")
      ->check(finite_in(0, unbounded));
  app.add_option("--count", o.count, "stop after N datagrams (both markets; 0: no limit)")
      ->type_name("N")
      ->transform(decimal_in(std::uint64_t{0}, any_count));
  app.add_option("--seed", o.schedule.seed, "random seed: the same seed, the same stream")
      ->type_name("N")
      ->transform(decimal_in(std::uint64_t{0}, any_count))
      ->capture_default_str();
  app.add_option("--bad-ratio", o.bad_ratio, "share R of the datagrams malformed")
      ->type_name("R")
      ->check(finite_in(0.0, 1.0));
  app.add_option("--pcap", o.pcap, "write the datagrams to the capture FILE instead of sending")
      ->type_name("FILE");
  app.add_flag("--send", o.send, "with --pcap: send as well");
  app.add_flag("--quiet,-q", o.quiet, "no progress line each second");
  app.add_flag("--checksum", o.checksum,
               "print the checksum of the records a host should receive, per market");
  app.add_option(
         "--expect-records", o.expect_records,
         "write the records a host should receive to FILE, in wj2rv_quote_host's --records format")
      ->type_name("FILE");
  app.add_option("--expect-max", o.expect_max,
                 "with --expect-records: whole deliveries until FILE holds N records")
      ->type_name("N")
      ->transform(decimal_in(std::uint64_t{0}, any_count));
  if (const int status = parse_command_line(app, argc, argv); status >= 0) return status;

  o.schedule.sh = o.markets != "sz";
  o.schedule.sz = o.markets != "sh";
  note_port_options(app, o.ports);
  if (!o.ports.ini.empty() && !apply_ini(o)) return 2;

  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  return run_feed(o);
}
