// wj2rv_stat: shows the plug-in's counters file, wjudp.stats, as a live view
// refreshed once a second, or once, as JSON, in the Prometheus text format,
// or as a monitoring-plugin check; or asks the plug-in for a dump of its
// flight recorder.
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#define WJ_ISATTY _isatty
#define WJ_FILENO _fileno
#else
#include <unistd.h>
#define WJ_ISATTY isatty
#define WJ_FILENO fileno
#endif

#include <CLI/CLI.hpp>

#include "common/help_format.h"
#include "common/option_checks.h"
#include "common/version_flag.h"
#include "stat/atomic_file.h"
#include "stat/config_report.h"
#include "stat/dump_request.h"
#include "stat/prometheus_report.h"
#include "stat/stats_check.h"
#include "stat/stats_reader.h"
#include "stat/stats_report.h"

namespace {

using wj::stat::CheckStatus;

constexpr const char* program = "wj2rv_stat";
constexpr double default_timeout_s = 10.0;
constexpr double default_interval_s = 1.0;

struct Options {
  std::string target;
  bool once = false;
  bool json = false;
  bool prometheus = false;
  std::string output;  // --prometheus into this file, replaced whole; "": standard output
  bool check = false;
  bool dump = false;
  bool config = false;
  // Right after parsing this can also hold a path that --dump took as its value; parse_options
  // then moves it to target, so main sees only the three values named here.
  std::string dump_market;  // "sh", "sz", or "" for both
  double dump_wait_s = wj::stat::default_dump_wait_s;
  double stale_after_s = wj::stat::default_stale_after_s;
  double timeout_s = default_timeout_s;
  double interval_s = default_interval_s;
  // Kept apart from interval_s because an explicit "--interval 1" asks for a measurement, while
  // the default of the same value does not.
  bool interval_given = false;
  wj::stat::CheckLimits limits;
};

// Whether --check takes two snapshots, --interval apart, for its rates.
bool measures_rates(const Options& options) {
  return options.interval_given || options.limits.bad_per_minute.any() ||
         options.limits.drops_per_minute.any();
}

// A warning or critical range of --check.
void add_range(CLI::App& app, const std::string& name, std::optional<wj::stat::CheckRange>& target,
               const std::string& help) {
  // The text is parsed twice: the validator turns a bad range into a usage error, then the
  // callback parses it again to store it. The callback holds target by reference, so the optional
  // must outlive the parse, and it stays empty when the option is not given.
  app.add_option_function<std::string>(
         name,
         [&target](const std::string& text) {
           wj::stat::CheckRange range;
           std::string error;
           if (wj::stat::parse_check_range(text, range, error)) target = range;
         },
         help)
      ->type_name("RANGE")
      ->check(CLI::Validator(
          [](std::string& text) {
            // This range is thrown away; only the message counts. CLI11 takes an empty string from
            // a validator as acceptance and anything else as the error to show.
            wj::stat::CheckRange range;
            std::string error;
            return wj::stat::parse_check_range(text, range, error) ? std::string() : error;
          },
          ""));
}

// One of the older single limits, kept for what it did: `to_range` makes
// the range of its number.
template <class T>
void add_alias(CLI::App& app, const std::string& name, const std::string& value_name,
               const CLI::Validator& valid, std::optional<wj::stat::CheckRange>& target,
               std::string (*to_range)(const std::string&), const std::string& help) {
  // The number is turned back into text, shaped by to_range and sent through the same range parser
  // as the newer options, so "--max-skew 5" becomes "5", then "-5:5". An alias and its range
  // option share one optional; when both are given, the callback that runs last decides.
  app.add_option_function<T>(
         name,
         [&target, to_range](const T& value) {
           wj::stat::CheckRange range;
           std::string error;
           char text[64];
           // to_chars ignores the locale and writes the shortest text that reads back as the same
           // value, at most a few dozen characters here. It adds no terminator, so the string is
           // built from the start and end pointers.
           const auto written = std::to_chars(text, text + sizeof text, value);
           const std::string number(text, written.ptr);
           if (wj::stat::parse_check_range(to_range(number), range, error)) target = range;
         },
         help)
      ->type_name(value_name)
      ->transform(valid);
}

// A bare number already is a range, 0 to N, so the text passes through unchanged.
std::string up_to(const std::string& n) { return n; }
// Needs a number without a sign: "5" gives "-5:5", but "-5" would give "--5:-5". The option that
// uses it passes zero as the lower bound of its validator.
std::string either_side(const std::string& n) { return "-" + n + ":" + n; }

constexpr const char* description =
    "wj2rv_stat: the plug-in's counters (wjudp.stats) of a running host: a live view refreshed "
    "once a second, one view, JSON, the Prometheus text format, or a monitoring-plugin check";

constexpr const char* footer =
    "--check prints \"WJ2RV <STATE> - <reasons> | <performance data>\", the reasons joined by "
    "\" / \", then one line per market, and exits 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (also "
    "for a bad command line, a missing or foreign file, a timeout, a range that cannot be "
    "judged). A stale writer and an expected market not open are CRITICAL. Ranges: N (alert below "
    "0 or above N), N: "
    "(below N), ~:N (above N), N:M (outside N to M), @N:M (inside N to M).\n\n"
    "Quantiles (view, JSON) are interpolated within the counters' log-linear buckets (eight "
    "per power of two): within 12.5% of the true value, exact up to 16 ns.\n\n"
    "Other exit status: 0 done, 1 the file could not be read (--once, --json) or no dump came, "
    "2 a bad command line. --config exits 1 when the plug-in would ignore a line of zqtsvr.ini "
    "or the file itself, 0 otherwise. --prometheus exits 0 whenever it wrote an exposition: "
    "wj2rv_up 0 when the file is missing, foreign or stale; 1 when --output's file could not be "
    "written.";

// An exposition on standard output, or replacing --output's file whole: 0
// when written, 1 (and why on standard error) when the file could not be.
int emit_prometheus(const std::string& text, const Options& options) {
  if (options.output.empty()) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  std::string error;
  if (wj::stat::replace_file(options.output, text, error)) return 0;
  std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  return 1;
}

// -1: run; else the exit status (help printed, or a bad command line).
int parse_options(int argc, char** argv, Options& options) {
  CLI::App app{description, program};
  wj::tools::use_plain_help(app);
  app.footer(footer);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("target", options.target,
                 "the plug-in's folder or the counters file (default: wjudp.stats in "
                 "WJ2RV_LEVEL2_DIR when set, else here); --config: the folder of zqtsvr.ini")
      ->type_name("DIR|FILE");
  app.add_flag("--once", options.once, "print one view and exit");
  app.add_flag("--json", options.json, "print one JSON object and exit");
  CLI::Option* prometheus = app.add_flag(
      "--prometheus", options.prometheus,
      "print the Prometheus text format once (for node_exporter's textfile collector)");
  app.add_option("--output", options.output,
                 "write the --prometheus exposition to FILE instead, replacing it whole (a "
                 "temporary file in its folder, then renamed), as the textfile collector needs")
      ->type_name("FILE")
      ->needs(prometheus);
  app.add_flag("--config", options.config,
               "print the configuration a plug-in in DIR would use: which zqtsvr.ini it reads, "
               "every key's value and source, every line it ignores; exit 1 when anything is "
               "ignored");
  app.add_flag("--check", options.check,
               "check the ranges below, print one line, exit 0 OK, 1 WARNING, 2 CRITICAL, "
               "3 UNKNOWN");
  wj::stat::CheckLimits& l = options.limits;
  add_range(
      app, "--idle-warn", l.idle_s.warning,
      "with --check, WARNING when an open market's seconds since its last datagram are out of "
      "RANGE");
  add_range(app, "--idle-crit", l.idle_s.critical, "with --check, CRITICAL likewise");
  add_range(
      app, "--skew-warn", l.skew_s.warning,
      "with --check, WARNING when a market's clock skew (local minus market time, seconds) is "
      "out of RANGE, e.g. -5:5");
  add_range(app, "--skew-crit", l.skew_s.critical, "with --check, CRITICAL likewise");
  add_range(app, "--heartbeat-warn", l.heartbeat_age_s.warning,
            "with --check, WARNING when the writer's heartbeat age in seconds is out of RANGE");
  add_range(app, "--heartbeat-crit", l.heartbeat_age_s.critical, "with --check, CRITICAL likewise");
  add_range(
      app, "--drops-warn", l.drops_per_minute.warning,
      "with --check, WARNING when a market's kernel drops per minute, over --interval, are out "
      "of RANGE (UNKNOWN where the writer cannot count them: Windows)");
  add_range(app, "--drops-crit", l.drops_per_minute.critical, "with --check, CRITICAL likewise");
  add_range(
      app, "--bad-warn", l.bad_per_minute.warning,
      "with --check, WARNING when a market's bad packets per minute, over --interval, are out "
      "of RANGE");
  add_range(app, "--bad-crit", l.bad_per_minute.critical, "with --check, CRITICAL likewise");
  const CLI::Validator seconds = wj::tools::finite_in(0, HUGE_VAL);
  add_alias<double>(
      app, "--max-idle", "S", seconds, l.idle_s.critical, up_to,
      "with --check, as --idle-crit S: CRITICAL when an open market had no datagram for "
      "more than S seconds");
  add_alias<double>(
      app, "--max-skew", "S", seconds, l.skew_s.warning, either_side,
      "with --check, as --skew-warn -S:S: WARNING when a market's clock is more than S "
      "seconds off the local one");
  add_alias<double>(app, "--max-heartbeat-age", "S", seconds, l.heartbeat_age_s.critical, up_to,
                    "with --check, as --heartbeat-crit S: CRITICAL when the writer's heartbeat is "
                    "more than S seconds old");
  add_alias<std::int64_t>(
      app, "--max-drops", "N",
      wj::tools::decimal_in(std::int64_t{0}, std::numeric_limits<std::int64_t>::max()),
      l.drops_per_minute.warning, up_to,
      "with --check, as --drops-warn N: WARNING when a market's kernel drops exceed N a minute");
  app.add_option_function<std::string>(
         "--markets",
         [&l](const std::string& text) {
           std::string error;
           wj::stat::parse_markets(text, l.expected, error);
         },
         "with --check, the markets that should be open, each named in the output; one of them "
         "not open is CRITICAL (default sh,sz)")
      ->type_name("sh,sz")
      ->check(CLI::Validator(
          [](std::string& text) {
            bool expected[WJ_STATS_MARKETS];
            std::string error;
            return wj::stat::parse_markets(text, expected, error) ? std::string() : error;
          },
          ""));
  CLI::Option* interval =
      app.add_option("--interval", options.interval_s,
                     "with --check, measure bad packets and kernel drops per minute over this long "
                     "(default 1 s; measured with --bad-*, --drops-*, --max-drops or this "
                     "option)")
          ->type_name("S")
          ->check(wj::tools::finite_in(0, 60, true));
  app.add_option("-t,--timeout", options.timeout_s,
                 "with --check, UNKNOWN when the check takes longer (default 10 s)")
      ->type_name("S")
      ->check(wj::tools::finite_in(0, 3600, true));
  CLI::Option* dump =
      app.add_option("--dump", options.dump_market,
                     "ask the plug-in for a dump of the market's flight recorder (no value: both), "
                     "wait for it and print its file name; exit 0 when written, 1 otherwise")
          ->type_name("sh|sz")
          ->expected(0, 1);
  app.add_option("--dump-wait", options.dump_wait_s, "wait this long for the dump (default 5 s)")
      ->type_name("S")
      ->check(wj::tools::finite_in(0, 600, true))
      ->needs(dump);
  app.add_option("--stale-after", options.stale_after_s,
                 "take the writer as gone when its heartbeat is older (default 3 s)")
      ->type_name("S")
      ->check(wj::tools::finite_in(0, HUGE_VAL, true));
  wj::tools::add_version_flag(app, program);
  const bool checking = [&] {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--check") return true;
    }
    return false;
  }();
  wj::tools::name_program_in_errors(app, program);
  // A monitoring check's usage error is UNKNOWN, one line on standard output.
  const auto usage_error = [checking](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    if (!checking) return 2;
    std::printf("%s\n", wj::stat::unknown(message).line.c_str());
    return static_cast<int>(CheckStatus::unknown);
  };
  try {
    wj::tools::parse_unknown_first(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage_error(std::string(program) + ": " + e.what() + " (see --help)");
  }
  options.dump = dump->count() != 0;
  options.interval_given = interval->count() != 0;
  if (options.once + options.json + options.prometheus + options.check + options.dump > 1) {
    return usage_error(std::string(program) +
                       ": --once, --json, --prometheus, --check and --dump exclude each other");
  }
  if (options.config &&
      options.once + options.json + options.prometheus + options.check + options.dump > 0) {
    return usage_error(std::string(program) +
                       ": --config excludes --once, --json, --prometheus, --check and --dump");
  }
  if (options.check && measures_rates(options) && options.interval_s >= options.timeout_s) {
    return usage_error(std::string(program) + ": --interval must be shorter than --timeout");
  }
  if (options.dump && options.dump_market != "" && options.dump_market != "sh" &&
      options.dump_market != "sz") {
    // "--dump DIR" asks for both markets of DIR: the option took the target,
    // which names a file or directory that exists or looks like a path.
    std::error_code ec;
    const bool path = std::filesystem::exists(options.dump_market, ec) ||
                      options.dump_market.find_first_of("/\\.") != std::string::npos;
    if (!options.target.empty() || !path) {
      std::fprintf(stderr, "%s: --dump: %s is not a market (sh or sz) (see --help)\n", program,
                   options.dump_market.c_str());
      return 2;
    }
    options.target = options.dump_market;
    options.dump_market.clear();
  }
  return -1;
}

// Opens and loads the file once; on failure `error` says why.
bool take_snapshot(const std::string& path, wj::stat::Snapshot& snapshot, std::string& error) {
  // A new reader for each snapshot opens the path again, so a file that was replaced between two
  // calls is picked up by the next one.
  wj::stat::StatsReader reader;
  if (reader.open(path, error) != wj::stat::OpenStatus::ok) return false;
  return reader.read(snapshot, error);
}

// Does not return: the loop runs until the process is ended from outside, and a failed read only
// changes what is shown.
int run_live(const std::string& path, const Options& options) {
  const std::string note = wj::stat::lookup_note(options.target, path);
  const bool terminal = WJ_ISATTY(WJ_FILENO(stdout)) != 0;
  std::optional<wj::stat::Snapshot> before;
  for (;;) {
    wj::stat::Snapshot now;
    std::string error;
    std::string view;
    // The process id alone is not enough, since the system can reuse it; the start time must match
    // too. Differences between the counters of two writers would give meaningless rates.
    if (take_snapshot(path, now, error)) {
      // A file made anew by another writer starts its rates afresh.
      const bool same_writer = before && before->header.pid == now.header.pid &&
                               before->header.start_ns == now.header.start_ns;
      view = wj::stat::render_view(path, now, same_writer ? &*before : nullptr,
                                   wj::stat::stale_reason(now, options.stale_after_s));
      // Must follow render_view, which was given a pointer into before; assigned earlier, the
      // snapshot would be compared with itself.
      before = now;
    } else {
      view = std::string(program) + ": " + error + note + "; trying again every second\n";
      // Forgetting the old snapshot means the first view after a gap shows no rates, like the very
      // first one.
      before.reset();
    }
    // Moves the cursor to the top left and clears the screen. Redirected output gets no control
    // codes; a blank line after each view separates them instead.
    if (terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(view.c_str(), stdout);
    if (!terminal) std::fputc('\n', stdout);
    // Redirected standard output is normally buffered in blocks, so without the flush views would
    // arrive late and in batches.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// --check under its timeout: the check's lines, or the UNKNOWN line when the
// check takes longer than --timeout (a file on a hung file system), exactly
// one of them on standard output.
class CheckWatch {
 public:
  explicit CheckWatch(double timeout_s)
      : watcher_([this, timeout_s] {
          // The mutex decides who prints. After a timeout the watcher still holds it while it
          // prints and exits, so a finish() arriving at that moment blocks and cannot add a second
          // line.
          std::unique_lock lock(mutex_);
          const auto limit = std::chrono::duration<double>(timeout_s);
          // The predicate guards against spurious wake-ups and against finish() having run before
          // this thread began to wait: printed_ is then already true and the wait ends at once.
          if (done_.wait_for(lock, limit, [this] { return printed_; })) return;
          char why[96];
          std::snprintf(why, sizeof why, "%s: no result within the %g s timeout", program,
                        timeout_s);
          std::printf("%s\n", wj::stat::unknown(why).line.c_str());
          std::fflush(stdout);
          // The main thread may be stuck in a file read and could not be joined, so the process
          // ends here without destructors or exit handlers. _Exit need not flush stdio either,
          // hence the explicit fflush before it.
          std::_Exit(static_cast<int>(CheckStatus::unknown));
        }) {}
  CheckWatch(const CheckWatch&) = delete;
  CheckWatch& operator=(const CheckWatch&) = delete;

  // Prints the check's line unless the timeout's came first; its status.
  int finish(const wj::stat::CheckResult& result) {
    {
      std::lock_guard lock(mutex_);
      std::printf("%s\n%s", result.line.c_str(), result.long_output.c_str());
      std::fflush(stdout);
      printed_ = true;
    }
    done_.notify_one();
    watcher_.join();
    return static_cast<int>(result.status);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool printed_ = false;
  std::thread watcher_;  // last: starts once the rest is made
};

int run_check(const std::string& path, const Options& options) {
  CheckWatch watch(options.timeout_s);
  wj::stat::Snapshot snapshot;
  std::string error;
  if (!take_snapshot(path, snapshot, error))
    return watch.finish(wj::stat::unknown(error + wj::stat::lookup_note(options.target, path)));
  std::optional<wj::stat::Snapshot> before;
  if (measures_rates(options)) {
    before = snapshot;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.interval_s));
    if (!take_snapshot(path, snapshot, error)) return watch.finish(wj::stat::unknown(error));
    // A file made anew meanwhile has no rate to give.
    if (before->header.pid != snapshot.header.pid ||
        before->header.start_ns != snapshot.header.start_ns)
      before.reset();
  }
  const std::string stale = wj::stat::stale_reason(snapshot, options.stale_after_s);
  return watch.finish(
      wj::stat::check(snapshot, before ? &*before : nullptr, stale, options.limits));
}

}  // namespace

// The folder's name as the plug-in takes it: trailing separators dropped.
std::string without_trailing_separators(const std::filesystem::path& dir) {
  std::string text = dir.lexically_normal().string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// --config: the folder as the other modes take it (given, else
// WJ2RV_LEVEL2_DIR, else here).
int run_config(const Options& options) {
  std::string dir = options.target;
  std::string why = "given";
  if (dir.empty()) {
    const char* variable = std::getenv("WJ2RV_LEVEL2_DIR");
    dir = variable != nullptr ? variable : "";
    why = "WJ2RV_LEVEL2_DIR";
  }
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
    why = "the current folder";
    if (ec) {
      std::fprintf(stderr, "%s: --config: the current folder is unknown: %s\n", program,
                   ec.message().c_str());
      return 1;
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "%s: --config: %s is not a folder\n", program, dir.c_str());
    return 1;
  }
  // Made whole, as the plug-in makes WJ2RV_LEVEL2_DIR whole.
  const std::filesystem::path whole = std::filesystem::absolute(dir, ec);
  const wj::config_view::ConfigReport report =
      wj::config_view::describe_config(ec ? dir : without_trailing_separators(whole), why);
  std::fputs(report.text.c_str(), stdout);
  return report.ignored ? 1 : 0;
}

int main(int argc, char** argv) {
  Options options;
  if (const int status = parse_options(argc, argv, options); status >= 0) return status;
  if (options.config) return run_config(options);
  const std::string path = wj::stat::stats_path(options.target);
  if (options.dump) {
    const bool markets[WJ_STATS_MARKETS] = {options.dump_market != "sz",
                                            options.dump_market != "sh"};
    const wj::stat::DumpOutcome outcome =
        wj::stat::request_dumps(path, markets, options.dump_wait_s, options.stale_after_s);
    if (outcome.refused) {
      std::string text = outcome.text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::fprintf(stderr, "%s: %s%s\n", program, text.c_str(),
                   wj::stat::lookup_note(options.target, path).c_str());
    } else {
      std::fputs(outcome.text.c_str(), stdout);
    }
    return outcome.ok ? 0 : 1;
  }
  if (options.check) return run_check(path, options);
  if (!options.once && !options.json && !options.prometheus) return run_live(path, options);

  wj::stat::Snapshot snapshot;
  std::string error;
  if (!take_snapshot(path, snapshot, error)) {
    error += wj::stat::lookup_note(options.target, path);
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    if (!options.prometheus) return 1;
    // An exposition all the same: a scrape of the last one must not pass
    // for current.
    return emit_prometheus(wj::stat::render_prometheus_down(), options);
  }
  const std::string stale = wj::stat::stale_reason(snapshot, options.stale_after_s);
  if (options.json) {
    std::fputs(wj::stat::render_json(snapshot, stale).c_str(), stdout);
  } else if (options.prometheus) {
    return emit_prometheus(wj::stat::render_prometheus(snapshot, stale), options);
  } else {
    std::fputs(wj::stat::render_view(path, snapshot, nullptr, stale).c_str(), stdout);
  }
  return 0;
}
