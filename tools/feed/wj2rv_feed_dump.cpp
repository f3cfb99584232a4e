// wj2rv_feed_dump: reads a capture of the SH and SZ feeds the way the plug-in
// does, or replays it onto the two UDP ports.
//
// Each UDP datagram to the SH or SZ port goes through the plug-in's own
// decoder, with a market state per market, and with the capture's time stamp
// (in local time) as the clock of that moment: the time test and the log
// lines' stamps see the time the datagram was captured (--now: the present).
// The lines the plug-in would append to wjudp.log are printed on standard
// output as "log: <line>" (in --json mode as {"log":"..."}), in order with
// the records.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/help_format.h"
#include "common/option_checks.h"
#include "common/record_text.h"
#include "common/version_flag.h"
#include "feed/feed_counts.h"
#include "feed/ini_ports.h"
#include "feed/pcap_file.h"
#include "feed/port_options.h"
#include "feed/record_json.h"
#include "feed/route_options.h"
#include "feed/udp_sender.h"
#include "platform/platform.h"

namespace {

using namespace wj::tools;
using wj::decode::Market;

struct Options {
  std::string capture;
  FeedPorts ports;
  bool now = false;
  bool json = false;
  bool summary = false;
  std::string records;
  int levels = default_text_levels;
  bool replay = false;
  std::string host = "127.0.0.1";
  SendRoute route;  // --replay
  double speed = 1.0;
  bool top_speed = false;
};

// Prints deliveries and log lines as they come, and appends deliveries to
// the records file in wj2rv_quote_host's format.
class Printer : public DecodeObserver {
 public:
  Printer(const Options& options, std::FILE* records) : options_(options), records_(records) {}

  void on_records(const ExtHqRecord* records, int count) override {
    if (records_ != nullptr) {
      const auto n = static_cast<std::uint32_t>(count);
      const unsigned char prefix[4] = {
          static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
      std::fwrite(prefix, 1, sizeof prefix, records_);
      std::fwrite(records, sizeof(ExtHqRecord), n, records_);
    }
    if (options_.summary) return;
    line_.clear();
    for (int i = 0; i < count; ++i) {
      if (options_.json) {
        append_record_json(line_, records[i]);
      } else {
        append_record_text(line_, reinterpret_cast<const unsigned char*>(&records[i]),
                           options_.levels);
      }
      line_ += '\n';
    }
    std::fwrite(line_.data(), 1, line_.size(), stdout);
  }

  void on_log(const char* text) override {
    if (options_.summary) return;
    std::string_view line(text);
    if (line.ends_with('\n')) line.remove_suffix(1);
    line_.clear();
    if (options_.json) {
      line_ += "{\"log\":";
      append_json_string(line_, line);
      line_ += "}\n";
    } else {
      line_ += "log: ";
      line_ += line;
      line_ += '\n';
    }
    std::fwrite(line_.data(), 1, line_.size(), stdout);
  }

 private:
  const Options& options_;
  std::FILE* records_;
  std::string line_;
};

// `bad_time`: datagrams whose time stamp the reader took but local time
// cannot hold, counted with the reader's.
void print_capture_counts(const CaptureCounts& c, std::uint64_t other_ports,
                          std::uint64_t bad_time = 0) {
  std::printf("capture frames=%" PRIu64 " udp=%" PRIu64 " other_ports=%" PRIu64 " not_ipv4=%" PRIu64
              " not_udp=%" PRIu64 " fragments=%" PRIu64 " short=%" PRIu64 " bad_time=%" PRIu64 "\n",
              c.frames, c.udp, other_ports, c.not_ipv4, c.not_udp, c.fragments, c.short_frames,
              c.bad_time + bad_time);
}

std::optional<Market> market_of(const Options& o, std::uint16_t port) {
  if (o.ports.sh_on && port == o.ports.sh_port) return Market::sh;
  if (o.ports.sz_on && port == o.ports.sz_port) return Market::sz;
  return std::nullopt;
}

int decode_capture(const Options& o) {
  PcapReader reader;
  std::string error;
  if (!reader.open(o.capture, error)) {
    std::fprintf(stderr, "wj2rv_feed_dump: %s: %s\n", o.capture.c_str(), error.c_str());
    return 1;
  }
  std::FILE* records = nullptr;
  if (!o.records.empty()) {
    records = std::fopen(o.records.c_str(), "wb");
    if (records == nullptr) {
      std::fprintf(stderr, "wj2rv_feed_dump: cannot write %s: %s\n", o.records.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  Printer printer(o, records);
  MarketCounter sh(Market::sh), sz(Market::sz);
  std::uint64_t other_ports = 0;
  std::uint64_t bad_time = 0;
  CapturedDatagram d;
  while (reader.next(d)) {
    const std::optional<Market> market = market_of(o, d.to.port);
    if (!market) {
      ++other_ports;
      continue;
    }
    const std::int64_t at = o.now ? static_cast<std::int64_t>(std::time(nullptr)) : d.seconds;
    const std::optional<wj::platform::LocalTime> clock = local_time_of(at);
    if (!clock) {
      ++bad_time;
      continue;
    }
    (*market == Market::sh ? sh : sz).count(d.payload.data(), d.payload.size(), *clock, &printer);
  }
  std::fflush(stdout);
  const bool records_ok = records == nullptr || std::fclose(records) == 0;
  if (o.summary) {
    std::printf("%s\n%s\n", summary_line(Market::sh, sh.counts()).c_str(),
                summary_line(Market::sz, sz.counts()).c_str());
    print_capture_counts(reader.counts(), other_ports, bad_time);
  }
  if (!reader.error().empty()) {
    std::fprintf(stderr, "wj2rv_feed_dump: reading %s: %s\n", o.capture.c_str(),
                 reader.error().c_str());
    return 1;
  }
  if (!records_ok) {
    std::fprintf(stderr, "wj2rv_feed_dump: writing %s failed\n", o.records.c_str());
    return 1;
  }
  return 0;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sends each SH and SZ datagram of the capture to its port on --host, spaced
// as captured (divided by --speed) or back to back with --top-speed.
int replay_capture(const Options& o) {
  PcapReader reader;
  UdpSender sender;
  std::string error;
  if (!reader.open(o.capture, error)) {
    std::fprintf(stderr, "wj2rv_feed_dump: %s: %s\n", o.capture.c_str(), error.c_str());
    return 1;
  }
  if (!sender.open(o.host, error, o.route)) {
    std::fprintf(stderr, "wj2rv_feed_dump: %s\n", error.c_str());
    return 1;
  }
  std::uint64_t sent[2] = {0, 0};
  std::uint64_t other_ports = 0;
  bool first = true;
  double capture_start = 0;
  double wall_start = 0;
  CapturedDatagram d;
  while (reader.next(d)) {
    const std::optional<Market> market = market_of(o, d.to.port);
    if (!market) {
      ++other_ports;
      continue;
    }
    const double stamp = static_cast<double>(d.seconds) + d.microseconds / 1e6;
    if (first) {
      first = false;
      capture_start = stamp;
      wall_start = monotonic_seconds();
    }
    if (!o.top_speed) {
      const double due = wall_start + (stamp - capture_start) / o.speed;
      for (double left = due - monotonic_seconds(); left > 0; left = due - monotonic_seconds()) {
        timespec ts{0, static_cast<long>(std::min(left, 0.1) * 1e9)};
        ::nanosleep(&ts, nullptr);
      }
    }
    const Outgoing out{d.payload, d.to.port};
    sent[*market == Market::sh ? 0 : 1] += sender.send({&out, 1});
  }
  std::printf("wj2rv_feed_dump: replayed %" PRIu64 " datagrams (SH %" PRIu64 ", SZ %" PRIu64
              ") to %s\n",
              sent[0] + sent[1], sent[0], sent[1],
              (o.route.group.empty() ? o.host : o.route.group).c_str());
  print_capture_counts(reader.counts(), other_ports);
  if (sender.send_errors() != 0) {
    std::printf("send_errors=%" PRIu64 " (last: %s)\n", sender.send_errors(),
                sender.last_error().c_str());
  }
  return reader.error().empty() && sender.send_errors() == 0 ? 0 : 1;
}

// The records file must not be the capture it is written from.
bool records_apart(const Options& o) {
  std::error_code error;
  if (o.records.empty() || !std::filesystem::equivalent(o.records, o.capture, error)) return true;
  std::fprintf(stderr, "wj2rv_feed_dump: --records %s is the capture itself\n", o.records.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "wj2rv_feed_dump: decode a capture of the SH and SZ feeds with the plug-in's decoder, or "
      "replay "
      "it",
      "wj2rv_feed_dump"};
  use_plain_help(app);
  add_version_flag(app, "wj2rv_feed_dump");
  name_program_in_errors(app, "wj2rv_feed_dump");
  app.add_option("capture", o.capture, "pcap or pcapng file")->required()->check(CLI::ExistingFile);
  add_port_options(app, o.ports, "UDP port of the SH feed", "UDP port of the SZ feed");
  app.add_flag("--now", o.now, "decode with the present local time, not the capture's");
  app.add_flag("--json", o.json, "one JSON object per record (and per log line)");
  app.add_flag("--summary", o.summary,
               "print only the counts per market and record type, and of the capture");
  app.add_option("--records", o.records,
                 "write the deliveries to FILE as wj2rv_quote_host --records does")
      ->type_name("FILE");
  app.add_option("--levels", o.levels, "book levels per side in text lines")
      ->type_name("N")
      ->transform(decimal_in(0, 10))
      ->capture_default_str();
  app.add_flag("--replay", o.replay, "send the datagrams to --host instead of decoding them");
  CLI::Option* host = app.add_option("--host", o.host, "replay destination")
                          ->type_name("HOST")
                          ->capture_default_str();
  add_route_options(app, o.route, host);
  app.add_option("--speed", o.speed, "replay X times faster than captured")
      ->type_name("X")
      ->check(finite_in(0, std::numeric_limits<double>::infinity(), true))
      ->capture_default_str();
  app.add_flag("--top-speed", o.top_speed, "replay back to back");
  if (const int status = parse_command_line(app, argc, argv); status >= 0) return status;

  note_port_options(app, o.ports);
  if (!apply_ini_ports("wj2rv_feed_dump", o.ports)) return 2;
  if (!records_apart(o)) return 2;
  return o.replay ? replay_capture(o) : decode_capture(o);
}
