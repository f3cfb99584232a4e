// End-to-end test support: a private host directory holding copies of
// wj2rv_quote_host and the plug-in, a zqtsvr.ini, and the host process running in it.
#ifndef WJ2RV_TESTS_HOST_PROCESS_H
#define WJ2RV_TESTS_HOST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace wj::test {

// The build of wj2rv_quote_host and the plug-in that the tests run, and what they
// can expect of it. By default the Linux build (wj2rv_quote_host beside
// libwj2rv_level2.so). With WJ_HOST_KIND=wine in the environment, the
// Windows build under Wine: wj2rv_quote_host.exe beside wj2rv_level2.dll, both
// taken from WJ_WINDOWS_BIN, run by the Wine loader WJ_WINE, in the Wine
// prefix WJ_WINEPREFIX (each variable defaults to the value the build was
// configured with). Wine's sockets are this machine's sockets, so ports,
// /proc/net/udp and the receive buffer figures are the same for both.
struct HostPlatform {
  bool wine = false;
  std::filesystem::path host_program;  // wj2rv_quote_host or wj2rv_quote_host.exe
  std::filesystem::path plugin;        // the library loaded beside it
  std::filesystem::path wine_loader;   // empty unless `wine`
  std::filesystem::path wine_prefix;   // empty: Wine's own default
  // How the host's standard error and the plug-in's wjudp.log end each line:
  // the Windows C runtime writes both in text mode, storing "\n" as "\r\n".
  std::string line_end;
  // The system's text for a bind to a port already in use, as ACE's "%p"
  // prints it: glibc's strerror on Linux, ACE's own Winsock text on Windows.
  std::string address_in_use;
  // Whether the plug-in reads back a receive buffer cut by
  // net.core.rmem_max, and so warns. Under Wine, getsockopt reports the size
  // asked for, whatever the kernel granted: the Windows build never sees it.
  bool sees_receive_buffer_cap = true;
  // Whether this test process can load the plug-in itself (dlopen).
  bool loadable_here = true;
};

// The platform chosen by the environment; a wrong choice throws.
const HostPlatform& host_platform();

// The names the plug-in library exports, read from its file: the dynamic
// symbols it defines (nm -D) or its export table (objdump -p).
std::set<std::string> plugin_exports();

// The zqtsvr.ini of a host listening for SH on `sh` and SZ on `sz`, with
// `extra` lines after the two keys.
std::string feed_ports_ini(std::uint16_t sh, std::uint16_t sz, const std::string& extra = "");

// A UDP port below the system's ephemeral range that nothing on this machine
// has bound a moment ago, and that no other test process has been given since (it stays claimed for
// this process until it has handed out many more).
std::uint16_t free_udp_port();

// A TCP port on 127.0.0.1 that was free a moment ago, claimed the same way.
std::uint16_t free_tcp_port();

// True while some socket on this machine is bound to the UDP `port`.
bool udp_port_bound(std::uint16_t port);

// Polls `condition` every 10 ms until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One UDP datagram to 127.0.0.1:port.
void send_datagram(std::uint16_t port, const std::string& bytes);

// The socket receive buffer (the kernel's `rb` figure) of the socket bound to
// UDP `port`, or -1 when none is.
long udp_receive_buffer(std::uint16_t port);

// How a program run by run_host_program ended.
struct RunOutcome {
  bool timed_out = false;  // killed at the time limit
  int status = 0;          // as waitpid gives it
  std::string standard_error;
  int failed_wine_starts = 0;  // starts that Wine gave up on before this run
  bool wine_gave_up = false;   // this run too: it ended before its program was mapped
};

// How many times run_host_program starts a program again after Wine gave up
// on starting it.
inline constexpr int max_failed_wine_starts = 2;

// Runs `program` (a file in `dir`) with `args` to its end, under Wine for the
// Windows build (with Wine's error messages on), with `dir` as its working
// directory; kills it when it runs longer than `limit`. A start that Wine
// itself gives up on, before the program runs, is made again (at most
// max_failed_wine_starts times) and counted in the outcome.
RunOutcome run_host_program(const std::filesystem::path& dir, const std::string& program,
                            const std::vector<std::string>& args, std::chrono::milliseconds limit);

class HostProcess {
 public:
  // Copies the platform's wj2rv_quote_host and plug-in into `dir`; ini_text, when
  // not empty, becomes dir/zqtsvr.ini.
  HostProcess(const std::filesystem::path& dir, const std::string& ini_text);
  ~HostProcess();  // stops the host if it still runs

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts wj2rv_quote_host with `args` (plus --records <dir>/records.bin), under
  // Wine for the Windows build (past Wine's own start, which is made again
  // when Wine gives up on it, as run_host_program does); its standard output
  // and error go to files in the directory. A `runner` (the Linux build only) comes before it on
  // the command line: setpriv with its options, say, to run the host as another user.
  void start(const std::vector<std::string>& args = {},
             const std::vector<std::string>& runner = {});
  // SIGTERM (under Wine: to the Wine process, which is the Windows process
  // and ends at once), then waits; returns the exit status as waitpid gives it.
  int stop();
  bool running() const;
  // The host's process id; -1 when it is not running.
  pid_t pid() const { return pid_; }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path records_path() const { return dir_ / "records.bin"; }
  std::filesystem::path log_path() const { return dir_ / "wjudp.log"; }
  std::string standard_output() const { return read_file(dir_ / "stdout.txt"); }
  std::string standard_error() const { return read_file(dir_ / "stderr.txt"); }
  std::string log() const { return read_file(log_path()); }

  // The deliveries written by --records: each a vector of 492-byte records.
  std::vector<std::vector<std::string>> deliveries() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> ended_;  // the status, when start() saw it end
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ten_ms {
      0, 10'000'000
    };
    nanosleep(&ten_ms, nullptr);
  }
}

}  // namespace wj::test

#endif
