// wj2rv_quote_host: a minimal quote server. Loads the plug-in at run time, hands
// ZQT_InitExtHq its record sink, and prints, records and counts what the
// plug-in's receiver thread delivers.
//
// The plug-in cannot be stopped: the host ends the ordinary way (it returns
// from main) with the receiver threads still running, and the plug-in stops
// them before the exit handlers run.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>

#include "common/help_format.h"
#include "common/option_checks.h"
#include "common/record_checksum.h"
#include "common/record_text.h"
#include "common/version_flag.h"
#include "stat/stats_reader.h"
#include "wj2rv_level2.h"

namespace {

constexpr const char* program = "wj2rv_quote_host";

using InitFn = std::uintptr_t (*)(ExtHqCallback);
static_assert(std::is_same_v<InitFn, decltype(&ZQT_InitExtHq)>);

constexpr std::uintptr_t no_thread = ~std::uintptr_t{0};

// ---------------------------------------------------------------- options

struct Options {
  std::string plugin;  // empty: the library beside this program
  std::string dir;     // empty: WJ2RV_LEVEL2_DIR, else the default folder
  int calls = 1;
  std::string records;        // empty: no records file
  double for_seconds = -1.0;  // negative: until SIGINT/SIGTERM
  bool quiet = false;
  int stall_ms = 0;         // the first delivery blocks this long
  bool leak_check = false;  // LeakSanitizer's check before the end
  bool checksum = false;    // per-market checksum of every record, at the end
  int records_max = -1;     // negative: no cap on the records file
};

// Accepts "--name VALUE" and "--name=VALUE"; a later option overrides an
// earlier one. Help goes to standard output, errors to standard error.
// Returns -1 when the run goes on, else the exit status.
int parse_options(int argc, char** argv, Options& options) {
  using namespace wj::tools;
  CLI::App app{
      "wj2rv_quote_host: loads the plug-in, hands it a record sink, and prints, records and "
      "counts what it delivers",
      program};
  use_plain_help(app);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  add_value_option(
      app, "--plugin", "PATH", file_path, options.plugin,
      "load the plug-in from PATH (default: the one beside this program, else the installed one)");
  add_value_option(
      app, "--dir", "DIR", file_path, options.dir,
      "the plug-in's folder, for zqtsvr.ini, wjudp.log, wjudp.stats and the dumps (sets "
      "WJ2RV_LEVEL2_DIR; default: WJ2RV_LEVEL2_DIR, else this program's folder, or the current "
      "folder when the installed plug-in is loaded)");
  add_value_option(app, "--calls", "N", whole_number, options.calls,
                   "call ZQT_InitExtHq N times (default 1)");
  add_value_option(
      app, "--records", "FILE", file_path, options.records,
      "append each delivery to FILE: record count (4 bytes, little-endian), then the records");
  add_value_option(app, "--records-max", "N", whole_number, options.records_max,
                   "write whole deliveries to the records file until it holds N records");
  add_flag_option(app, "--checksum", options.checksum,
                  "at the end, print a checksum of every record received, per market");
  add_value_option(app, "--for", "SECONDS", seconds, options.for_seconds,
                   "stop after SECONDS (fractions allowed); default: until SIGINT or SIGTERM");
  add_flag_option(app, "--quiet", options.quiet, "print no line per record on standard output");
  add_value_option(app, "--stall-ms", "N", whole_number, options.stall_ms,
                   "block the first delivery for N milliseconds, as a slow host would");
  add_flag_option(
      app, "--leak-check", options.leak_check,
      "before ending, look for leaked memory (builds with LeakSanitizer); exit 4 on a leak");
  add_version_flag(app, program);
  name_program_in_errors(app, program);
  return parse_command_line(app, argc, argv);
}

// ---------------------------------------------------------------- plug-in

#if defined(_WIN32)

// The plug-in beside this program's executable.
bool default_plugin_path(std::string& path, bool& installed) {
  installed = false;
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(sizeof buffer));
  if (length == 0 || length >= sizeof buffer) {
    std::fprintf(stderr, "%s: cannot find this program's path (error %lu)\n", program,
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  path.assign(buffer, length);
  const auto slash = path.find_last_of("\\/");
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  path += "wj2rv_level2.dll";
  return true;
}

InitFn load_entry(const std::string& path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "%s: cannot load %s (error %lu)\n", program, path.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(module, "ZQT_InitExtHq");
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s: %s exports no ZQT_InitExtHq (error %lu)\n", program, path.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  // Through void(*)() so that the cast between function types draws no warning.
  return reinterpret_cast<InitFn>(reinterpret_cast<void (*)()>(symbol));
}

#else

// The plug-in beside this program's executable, else the installed one
// (`installed` then set).
bool default_plugin_path(std::string& path, bool& installed) {
  installed = false;
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    std::fprintf(stderr, "%s: cannot find this program's path: %s\n", program,
                 length < 0 ? std::strerror(errno) : "path too long");
    return false;
  }
  path.assign(buffer, static_cast<std::size_t>(length));
  path.resize(path.find_last_of('/') + 1);
#if defined(WJ_INSTALLED_PLUGIN_FROM_BINDIR)
  // None beside it: the installed plug-in, by its path from the program folder.
  if (access((path + "libwj2rv_level2.so").c_str(), F_OK) != 0 &&
      access((path + WJ_INSTALLED_PLUGIN_FROM_BINDIR).c_str(), F_OK) == 0) {
    path += WJ_INSTALLED_PLUGIN_FROM_BINDIR;
    installed = true;
    return true;
  }
#endif
  path += "libwj2rv_level2.so";
  return true;
}

InitFn load_entry(std::string path) {
  // dlopen searches the library path for a bare name; the user means a file.
  if (path.find('/') == std::string::npos) path.insert(0, "./");
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", program, path.c_str(), dlerror());
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(library, "ZQT_InitExtHq");
  if (symbol == nullptr) {
    const char* error = dlerror();
    std::fprintf(stderr, "%s: %s exports no ZQT_InitExtHq: %s\n", program, path.c_str(),
                 error != nullptr ? error : "null symbol");
    return nullptr;
  }
  return reinterpret_cast<InitFn>(symbol);
}

#endif

// ---------------------------------------------------------------- records file

// Appends deliveries as a 4-byte little-endian record count followed by the
// records' bytes as delivered, flushed after each delivery. Not thread-safe:
// the caller serialises.
class RecordsFile {
 public:
  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
      return false;
    }
    path_ = path;
    return true;
  }

  // Writes `count` records of record_size bytes at `bytes`. After the first
  // failure it reports once and writes nothing more; failed() then holds.
  void write(const unsigned char* bytes, std::uint32_t count) {
    if (file_ == nullptr || failed_) return;
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
        static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
    const std::size_t size = std::size_t{count} * wj::tools::record_size;
    if (std::fwrite(prefix, 1, sizeof prefix, file_) != sizeof prefix ||
        std::fwrite(bytes, 1, size, file_) != size || std::fflush(file_) != 0) {
      std::fprintf(stderr, "%s: writing %s failed: %s; no more records are written\n", program,
                   path_.c_str(), std::strerror(errno));
      failed_ = true;
    }
  }

  void flush() {
    if (file_ != nullptr && !failed_ && std::fflush(file_) != 0) failed_ = true;
  }

  bool failed() const { return failed_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

// ---------------------------------------------------------------- stats

// Written on the plug-in's receiver threads, read by the main thread.
struct Stats {
  std::atomic<std::uint64_t> deliveries{0};
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> sh{0};
  std::atomic<std::uint64_t> sz{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint64_t> rejected{0};  // deliveries whose shape breaks the contract
};

// ---------------------------------------------------------------- plug-in folder

constexpr const char* folder_variable = "WJ2RV_LEVEL2_DIR";

// WJ2RV_LEVEL2_DIR's value; empty when it is not set.
std::string folder_variable_value() {
  const char* value = std::getenv(folder_variable);
  return value != nullptr ? value : "";
}

// Sets WJ2RV_LEVEL2_DIR for the plug-in, which reads it on its receiver
// thread. On Windows the process's own block too: the plug-in may use
// another C runtime than this program's.
bool set_folder_variable(const std::string& dir) {
#if defined(_WIN32)
  return ::SetEnvironmentVariableA(folder_variable, dir.c_str()) != 0 &&
         _putenv_s(folder_variable, dir.c_str()) == 0;
#else
  return ::setenv(folder_variable, dir.c_str(), 1) == 0;
#endif
}

// Chooses the plug-in's folder before the plug-in starts: --dir, else
// WJ2RV_LEVEL2_DIR as it is, else the current folder when the installed
// plug-in is loaded (whose host directory, the system's program folder, is
// not the operator's to write in), else the plug-in's own rule: this
// program's folder. False, with a message, when --dir names no folder.
bool choose_plugin_folder(const Options& options, bool installed_plugin) {
  std::string dir = options.dir;
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "%s: --dir: %s is not a folder\n", program, dir.c_str());
      return false;
    }
    // Whole, as the plug-in would make it: the files stay there whatever
    // folder the process changes to.
    if (const auto whole = std::filesystem::absolute(dir, ec); !ec) dir = whole.string();
  } else if (folder_variable_value().empty() && installed_plugin) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
    if (ec) {
      std::fprintf(stderr, "%s: the current folder is unknown (%s); give --dir\n", program,
                   ec.message().c_str());
      return false;
    }
    std::fprintf(stderr, "%s: the plug-in's folder is the current one, %s (--dir to choose)\n",
                 program, dir.c_str());
  }
  if (dir.empty()) return true;
  if (!set_folder_variable(dir)) {
    std::fprintf(stderr, "%s: cannot set %s: %s\n", program, folder_variable, std::strerror(errno));
    return false;
  }
  return true;
}

// The plug-in's counters file, for the kernel's drop counts: in
// WJ2RV_LEVEL2_DIR when set, else in this program's directory (the
// plug-in's host directory); empty when unknown. A WJ_UDP_STATS_DIR in
// zqtsvr.ini moves it where this does not look: the drop counts are then
// not shown.
std::string counters_file_path() {
  if (const std::string dir = folder_variable_value(); !dir.empty()) {
    return (std::filesystem::path(dir) / "wjudp.stats").string();
  }
#if defined(_WIN32)
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(sizeof buffer));
  if (length == 0 || length >= sizeof buffer) return {};
  std::string path(buffer, length);
  const auto slash = path.find_last_of('\\');
#else
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(length));
  const auto slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return {};
  path.resize(slash + 1);
  return path + "wjudp.stats";
}

// " kernel_drops_sh=N kernel_drops_sz=N" from the counters file this
// process's plug-in writes (-1: the platform keeps no count); empty when
// there is none, as with WJ_UDP_STATS=0.
std::string kernel_drops_text(const std::string& counters_path) {
  if (counters_path.empty()) return {};
  wj::stat::StatsReader reader;
  wj::stat::Snapshot snapshot;
  std::string error;
  if (reader.open(counters_path, error) != wj::stat::OpenStatus::ok ||
      !reader.read(snapshot, error))
    return {};
#if defined(_WIN32)
  const auto own_pid = static_cast<std::int64_t>(GetCurrentProcessId());
#else
  const auto own_pid = static_cast<std::int64_t>(getpid());
#endif
  if (snapshot.header.pid != own_pid) return {};
  return " kernel_drops_sh=" + std::to_string(snapshot.markets[0].kernel_drops) +
         " kernel_drops_sz=" + std::to_string(snapshot.markets[1].kernel_drops);
}

void print_stats(const Stats& stats, const char* label, double elapsed, double rate,
                 const std::string& counters_path) {
  const auto get = [](const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  std::fprintf(stderr,
               "%s: %s%.1f s deliveries=%" PRIu64 " records=%" PRIu64 " SH=%" PRIu64 " SZ=%" PRIu64
               " other=%" PRIu64 " rate=%.0f/s",
               program, label, elapsed, get(stats.deliveries), get(stats.records), get(stats.sh),
               get(stats.sz), get(stats.other), rate);
  if (const std::uint64_t rejected = get(stats.rejected); rejected != 0) {
    std::fprintf(stderr, " rejected=%" PRIu64, rejected);
  }
  std::fprintf(stderr, "%s\n", kernel_drops_text(counters_path).c_str());
}

// ---------------------------------------------------------------- delivery

// What the record sink needs; set up before the first ZQT_InitExtHq call.
struct Host {
  bool quiet = false;
  RecordsFile records;
  Stats stats;
  std::mutex output_mutex;  // serialises the records file, text lines and `text`
  std::string text;
  std::atomic<bool> stopping{false};  // set once the main thread is ending the run
  int stall_ms = 0;
  std::atomic_flag stalled = ATOMIC_FLAG_INIT;
  std::uint64_t records_left = UINT64_MAX;  // room in the records file
  wj::tools::RecordChecksums checksums;     // under output_mutex
};

Host host;

// The record sink handed to the plug-in. Several receiver threads may call
// it at once (one per ZQT_InitExtHq call); each delivery is written whole.
void on_records(const ExtHqRecord* records, int count, int record_size) {
  // A busy receiver could otherwise keep the main thread from the output lock.
  if (host.stopping.load(std::memory_order_acquire)) return;
  if (records == nullptr || count < 1 || record_size != static_cast<int>(wj::tools::record_size)) {
    // Records of another size cannot be read or stored as 492-byte records.
    if (host.stats.rejected.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::fprintf(stderr, "%s: ignoring a delivery of %d records of %d bytes%s\n", program, count,
                   record_size, records == nullptr ? " at a null address" : "");
    }
    return;
  }
  if (host.stall_ms > 0 && !host.stalled.test_and_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(host.stall_ms));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(records);
  const auto n = static_cast<std::uint32_t>(count);
  std::uint64_t sh = 0;
  std::uint64_t sz = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto market = wj::tools::record_market(bytes + std::size_t{i} * wj::tools::record_size);
    if (market) ++(*market == wj::decode::Market::sh ? sh : sz);
  }
  {
    const std::lock_guard lock(host.output_mutex);
    // The main thread wrote the summary while this delivery waited.
    if (host.stopping.load(std::memory_order_acquire)) return;
    if (host.records_left >= n) {
      host.records.write(bytes, n);
      host.records_left -= n;
    } else {
      host.records_left = 0;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      host.checksums.add(bytes + std::size_t{i} * wj::tools::record_size);
    }
    if (!host.quiet) {
      host.text.clear();
      for (std::uint32_t i = 0; i < n; ++i) {
        wj::tools::append_record_text(host.text, bytes + std::size_t{i} * wj::tools::record_size);
        host.text += '\n';
      }
      std::fwrite(host.text.data(), 1, host.text.size(), stdout);
      // Line buffering is full buffering on some C runtimes: flush per delivery.
      std::fflush(stdout);
    }
    // Counted under the lock so that the summary matches the records file.
    host.stats.sh.fetch_add(sh, std::memory_order_relaxed);
    host.stats.sz.fetch_add(sz, std::memory_order_relaxed);
    host.stats.other.fetch_add(n - sh - sz, std::memory_order_relaxed);
    host.stats.records.fetch_add(n, std::memory_order_relaxed);
    host.stats.deliveries.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- stop signals

#if defined(_WIN32)

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int signal_number) { stop_signal.store(signal_number); }

void install_stop_signals() {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
#if defined(SIGBREAK)
  std::signal(SIGBREAK, on_stop_signal);
#endif
}

// Waits up to `timeout`; returns the stop signal's number, or 0.
int wait_for_stop_signal(std::chrono::nanoseconds timeout) {
  if (const int signal_number = stop_signal.load(); signal_number != 0) return signal_number;
  std::this_thread::sleep_for(timeout);
  return stop_signal.load();
}

#else

sigset_t stop_signals;

// Blocks SIGINT and SIGTERM in this thread and so in every thread started
// after, the plug-in's included; the main thread takes them with sigtimedwait.
void install_stop_signals() {
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

// Waits up to `timeout`; returns the stop signal's number, or 0.
int wait_for_stop_signal(std::chrono::nanoseconds timeout) {
  const auto ns = timeout.count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  const int signal_number = sigtimedwait(&stop_signals, nullptr, &ts);
  return signal_number > 0 ? signal_number : 0;
}

#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WJ_HAS_LEAK_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WJ_HAS_LEAK_SANITIZER 1
#endif

#if defined(WJ_HAS_LEAK_SANITIZER)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

// LeakSanitizer's check, run while the receiver threads still hold what they
// use: memory they can still reach is not a leak, a dropped message block is.
bool leak_check_passes() {
#if defined(WJ_HAS_LEAK_SANITIZER)
  const bool leaked = __lsan_do_recoverable_leak_check() != 0;
  std::fprintf(stderr, "%s: leak check: %s\n", program, leaked ? "LEAKS FOUND" : "no leaks");
  return !leaked;
#else
  std::fprintf(stderr, "%s: leak check: not available in this build\n", program);
  return true;
#endif
}

// Flushes this program's output and ends the process the ordinary way:
// exit handlers and static destructors run.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  install_stop_signals();

  Options options;
  if (const int status = parse_options(argc, argv, options); status >= 0) finish(status);

  std::string plugin_path = options.plugin;
  bool installed_plugin = false;
  if (plugin_path.empty() && !default_plugin_path(plugin_path, installed_plugin)) finish(1);
  if (!choose_plugin_folder(options, installed_plugin)) finish(2);
  const InitFn init = load_entry(plugin_path);
  if (init == nullptr) finish(1);

  host.quiet = options.quiet;
  host.stall_ms = options.stall_ms;
  if (options.records_max >= 0) host.records_left = static_cast<std::uint64_t>(options.records_max);
  if (!options.records.empty() && !host.records.open(options.records)) finish(1);

  const std::string counters_path = counters_file_path();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < options.calls; ++i) {
    const std::uintptr_t handle = init(on_records);
    std::fprintf(stderr, "%s: ZQT_InitExtHq returned 0x%jx%s\n", program,
                 static_cast<std::uintmax_t>(handle),
                 handle == no_thread ? " (no receiver thread started)" : "");
  }

  const auto seconds_since = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  constexpr auto tick = std::chrono::milliseconds(100);
  Clock::time_point last_report = start;
  std::uint64_t last_records = 0;
  int signal_number = 0;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(tick);
    if (options.for_seconds >= 0.0) {
      const double left = options.for_seconds - seconds_since(start);
      if (left <= 0.0) break;
      if (left < 0.1) wait = std::chrono::nanoseconds(static_cast<std::int64_t>(left * 1e9) + 1);
    }
    signal_number = wait_for_stop_signal(wait);
    if (signal_number != 0) break;
    if (const double interval = seconds_since(last_report); interval >= 1.0) {
      const std::uint64_t records = host.stats.records.load(std::memory_order_relaxed);
      print_stats(host.stats, "", seconds_since(start),
                  static_cast<double>(records - last_records) / interval, counters_path);
      last_report = Clock::now();
      last_records = records;
    }
  }

  // Take the output lock for the summary: a delivery in progress completes
  // first, and none writes after, so the records file ends on a whole
  // delivery.
  host.stopping.store(true, std::memory_order_release);
  host.output_mutex.lock();
  host.records.flush();
  std::fflush(stdout);
  if (signal_number != 0)
    std::fprintf(stderr, "%s: stopping on signal %d\n", program, signal_number);
  const double elapsed = seconds_since(start);
  const std::uint64_t records = host.stats.records.load(std::memory_order_relaxed);
  print_stats(host.stats, "summary: ", elapsed,
              elapsed > 0.0 ? static_cast<double>(records) / elapsed : 0.0, counters_path);
  if (options.checksum) std::fprintf(stderr, "%s: %s\n", program, host.checksums.line().c_str());
  const bool leaks = options.leak_check && !leak_check_passes();
  const int status = leaks ? 4 : host.records.failed() ? 1 : 0;
  // Deliveries waiting for the lock see `stopping` and return.
  host.output_mutex.unlock();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
