// wj2rv_stat: shows the plug-in's counters file, wjudp.stats, as a live view
// refreshed once a second, or once, as JSON, in the Prometheus text format,
// or as a monitoring-plugin check; or asks the plug-in for a dump of its
// flight recorder.
#include <chrono>
#include <cstdio>
#include <filesystem>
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

#include "common/option_checks.h"
#include "library_version.h"
#include "stat/dump_request.h"
#include "stat/stats_reader.h"
#include "stat/stats_report.h"

namespace {

using wj::stat::CheckStatus;

constexpr const char* program = "wj2rv_stat";

struct Options {
  std::string target;
  bool once = false;
  bool json = false;
  bool prometheus = false;
  bool check = false;
  bool dump = false;
  std::string dump_market;  // "sh", "sz", or "" for both
  double dump_wait_s = wj::stat::default_dump_wait_s;
  double stale_after_s = wj::stat::default_stale_after_s;
  wj::stat::CheckLimits limits;
};

template <class T>
void add_limit(CLI::App& app, const std::string& name, const std::string& value_name,
               std::optional<T>& target, const std::string& help) {
  app.add_option_function<T>(
         name, [&target](const T& value) { target = value; }, help)
      ->type_name(value_name)
      ->check(CLI::NonNegativeNumber);
}

// -1: run; else the exit status (help printed, or a bad command line).
int parse_options(int argc, char** argv, Options& options) {
  CLI::App app{
      "wj2rv_stat: the plug-in's counters (wjudp.stats) of a running host, live or once; exit "
      "status with --check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN",
      program};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("target", options.target,
                 "the plug-in's folder or the counters file (default: wjudp.stats in "
                 "WJ2RV_LEVEL2_DIR when set, else here)")
      ->type_name("DIR|FILE");
  app.add_flag("--once", options.once, "print one view and exit");
  app.add_flag("--json", options.json, "print one JSON object and exit");
  app.add_flag("--prometheus", options.prometheus,
               "print the Prometheus text format once (for node_exporter's textfile collector)");
  app.add_flag(
      "--check", options.check,
      "check the limits below, print one line, exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
  add_limit(app, "--max-idle", "S", options.limits.max_idle_s,
            "--check: CRITICAL when an open market had no datagram for S seconds");
  add_limit(app, "--max-skew", "S", options.limits.max_skew_s,
            "--check: WARNING when a market's clock is more than S seconds off the local one");
  add_limit(app, "--max-heartbeat-age", "S", options.limits.max_heartbeat_age_s,
            "--check: CRITICAL when the writer's heartbeat is more than S seconds old");
  add_limit(app, "--max-drops", "N", options.limits.max_drops,
            "--check: WARNING when a market's kernel drops exceed N");
  CLI::Option* dump =
      app.add_option("--dump", options.dump_market,
                     "ask the plug-in for a dump of the market's flight recorder (no value: both), "
                     "wait for it and print its file name; exit 0 when written, 1 otherwise")
          ->type_name("sh|sz")
          ->expected(0, 1);
  app.add_option("--dump-wait", options.dump_wait_s,
                 "--dump: wait this long for the dump (default 5 s)")
      ->type_name("S")
      ->check(wj::tools::finite_in(0, 600, true))
      ->needs(dump);
  app.add_option("--stale-after", options.stale_after_s,
                 "take the writer as gone when its heartbeat is older (default 3 s)")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  app.set_version_flag("--version", std::string(program) + " " + wj::library_version);
  const bool checking = [&] {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--check") return true;
    }
    return false;
  }();
  wj::tools::name_program_in_errors(app, program);
  // A monitoring check's usage error is UNKNOWN, not CRITICAL.
  if (const int status = wj::tools::parse_command_line(app, argc, argv, checking ? 3 : 2);
      status >= 0) {
    return status;
  }
  options.dump = dump->count() != 0;
  if (options.once + options.json + options.prometheus + options.check + options.dump > 1) {
    std::fprintf(stderr,
                 "%s: --once, --json, --prometheus, --check and --dump exclude each other\n",
                 program);
    return options.check ? 3 : 2;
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
  wj::stat::StatsReader reader;
  if (reader.open(path, error) != wj::stat::OpenStatus::ok) return false;
  return reader.read(snapshot, error);
}

int run_live(const std::string& path, const Options& options) {
  const std::string note = wj::stat::lookup_note(options.target, path);
  const bool terminal = WJ_ISATTY(WJ_FILENO(stdout)) != 0;
  std::optional<wj::stat::Snapshot> before;
  for (;;) {
    wj::stat::Snapshot now;
    std::string error;
    std::string view;
    if (take_snapshot(path, now, error)) {
      // A file made anew by another writer starts its rates afresh.
      const bool same_writer = before && before->header.pid == now.header.pid &&
                               before->header.start_ns == now.header.start_ns;
      view = wj::stat::render_view(path, now, same_writer ? &*before : nullptr,
                                   wj::stat::stale_reason(now, options.stale_after_s));
      before = now;
    } else {
      view = std::string(program) + ": " + error + note + "; trying again every second\n";
      before.reset();
    }
    if (terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(view.c_str(), stdout);
    if (!terminal) std::fputc('\n', stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parse_options(argc, argv, options); status >= 0) return status;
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
  if (!options.once && !options.json && !options.prometheus && !options.check) {
    return run_live(path, options);
  }

  wj::stat::Snapshot snapshot;
  std::string error;
  if (!take_snapshot(path, snapshot, error)) {
    error += wj::stat::lookup_note(options.target, path);
    if (options.check) {
      std::printf("%s\n", wj::stat::unknown(error).line.c_str());
      return static_cast<int>(CheckStatus::unknown);
    }
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return 1;
  }
  const std::string stale = wj::stat::stale_reason(snapshot, options.stale_after_s);
  if (options.check) {
    const wj::stat::CheckResult result = wj::stat::check(snapshot, stale, options.limits);
    std::printf("%s\n", result.line.c_str());
    return static_cast<int>(result.status);
  }
  if (options.json) {
    std::fputs(wj::stat::render_json(snapshot, stale).c_str(), stdout);
  } else if (options.prometheus) {
    std::fputs(wj::stat::render_prometheus(snapshot, stale).c_str(), stdout);
  } else {
    std::fputs(wj::stat::render_view(path, snapshot, nullptr, stale).c_str(), stdout);
  }
  return 0;
}
