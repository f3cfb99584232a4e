#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

// What the build was configured with for the Windows host under Wine; the
// environment variables of the same names override them.
#ifndef WJ_WINDOWS_BIN
#define WJ_WINDOWS_BIN ""
#endif
#ifndef WJ_WINE
#define WJ_WINE "/usr/lib/wine/wine64"
#endif
#ifndef WJ_WINEPREFIX
#define WJ_WINEPREFIX ""
#endif
#ifndef WJ_OBJDUMP
#define WJ_OBJDUMP "x86_64-w64-mingw32-objdump"
#endif

namespace wj::test {
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

HostPlatform make_platform() {
  HostPlatform p;
  const std::string kind = env_or("WJ_HOST_KIND", "linux");
  if (kind == "linux") {
    p.host_program = WJ_QUOTE_HOST_PATH;
    p.plugin = WJ_PLUGIN_PATH;
    p.line_end = "\n";
    p.address_in_use = "Address already in use";
    return p;
  }
  if (kind != "wine")
    throw std::runtime_error("WJ_HOST_KIND is 'linux' or 'wine', not '" + kind + "'");
  const fs::path bin = env_or("WJ_WINDOWS_BIN", WJ_WINDOWS_BIN);
  if (bin.empty()) {
    throw std::runtime_error(
        "WJ_HOST_KIND=wine: set WJ_WINDOWS_BIN to the directory holding wj2rv_quote_host.exe");
  }
  p.wine = true;
  p.host_program = bin / "wj2rv_quote_host.exe";
  p.plugin = bin / "wj2rv_level2.dll";
  p.wine_loader = env_or("WJ_WINE", WJ_WINE);
  p.wine_prefix = env_or("WJ_WINEPREFIX", WJ_WINEPREFIX);
  p.line_end = "\r\n";
  p.address_in_use = "address already in use";
  p.sees_receive_buffer_cap = false;
  p.loadable_here = false;
  return p;
}

std::string command_output(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    ::pclose(pipe);
  }
  return output;
}

}  // namespace

const HostPlatform& host_platform() {
  static const HostPlatform platform = make_platform();
  return platform;
}

std::set<std::string> plugin_exports() {
  const HostPlatform& p = host_platform();
  std::set<std::string> names;
  std::istringstream lines(command_output(
      (p.wine ? std::string(WJ_OBJDUMP) + " -p '" : std::string("nm -D --defined-only '")) +
      p.plugin.string() + "' 2>&1"));
  if (!p.wine) {
    const std::regex symbol("^[0-9a-fA-F]+ [A-Za-z] (\\S+)$");
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, symbol)) names.insert(m[1]);
    }
    return names;
  }
  // The export table's name list: "[Ordinal/Name Pointer] Table", then one
  // "\t[   n] name" line per export, then a blank line.
  const std::regex entry("^\\s*\\[\\s*[0-9]+\\] (\\S+)\\s*$");
  bool in_table = false;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      in_table = true;
    } else if (in_table) {
      std::smatch m;
      if (!std::regex_match(l, m, entry)) break;
      names.insert(m[1]);
    }
  }
  return names;
}

std::string feed_ports_ini(std::uint16_t sh, std::uint16_t sz, const std::string& extra) {
  return "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + std::to_string(sh) +
         "\nWJ_UDP_PORT_SZ=" + std::to_string(sz) + "\n" + extra;
}

namespace {

// The first port of the range that the system picks from for a socket bound
// to port 0 or sending unbound (32768 when it cannot be read).
std::uint16_t first_ephemeral_port() {
  std::uint32_t low = 32768;
  std::istringstream("0" + read_file("/proc/sys/net/ipv4/ip_local_port_range")) >> low;
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(low, 1024, 65535));
}

// Whether a socket of `type` could be bound to `address` and `port` a moment ago.
bool port_free(int type, std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("no socket to probe a port with");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// A port below the system's ephemeral range that nothing has bound a moment
// ago. Below it, because a test often lets its port go for a moment (a host
// ended, the next one starting): a port of that range may then be taken by
// any socket that sends before binding, anywhere on the machine, and the next
// host's bind fails. Only explicit binds (other tests', which claim their
// ports) compete below it. Above 20000, clear of the plug-in's default ports
// (10003 and 10004), which the tests of the defaults bind.
std::uint16_t probe_free_port(int type, std::uint32_t address, const char* what) {
  constexpr std::uint16_t lowest = 20000;
  const std::uint16_t end = first_ephemeral_port();
  if (end <= lowest)
    throw std::runtime_error(std::string("no ") + what + " ports below the ephemeral range");
  static std::mt19937 random{std::random_device{}()};
  static std::mutex lock;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint16_t port;
    {
      const std::lock_guard<std::mutex> guard(lock);
      port = std::uniform_int_distribution<std::uint16_t>(lowest, end - 1)(random);
    }
    if (port_free(type, address, port)) return port;
  }
  throw std::runtime_error(std::string("no free ") + what + " port");
}

// A probed port is free only until someone binds it, and the tests run in
// parallel: two of them may be given the same port before either's host has
// bound it, and one then reads the other's socket. So a port handed out is
// also claimed, with a lock on a file named after it; a port another test
// process holds is probed again. A claim is needed only until the port's
// user has bound it (a bound port is never probed), so a process keeps its
// last claims_kept claims and lets go of older ones.
constexpr std::size_t claims_kept = 64;

bool claim_port(std::uint16_t port, const char* what) {
  static std::mutex lock;
  static std::array<int, claims_kept> claims = [] {
    std::array<int, claims_kept> none;
    none.fill(-1);
    return none;
  }();
  static std::size_t next_claim = 0;
  static const fs::path dir =
      fs::temp_directory_path() / ("wj2rv-test-ports-" + std::to_string(::getuid()));
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const fs::path file = dir / (std::string(what) + "-" + std::to_string(port));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  const std::lock_guard<std::mutex> guard(lock);
  int& slot = claims[next_claim++ % claims_kept];
  if (slot >= 0) ::close(slot);  // the oldest claim goes
  slot = fd;
  return true;
}

std::uint16_t free_port(int type, std::uint32_t address, const char* what) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint16_t port = probe_free_port(type, address, what);
    if (claim_port(port, what)) return port;
  }
  throw std::runtime_error(std::string("no free ") + what + " port that no other test holds");
}

}  // namespace

std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM, INADDR_ANY, "UDP"); }

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM, INADDR_LOOPBACK, "TCP"); }

bool udp_port_bound(std::uint16_t port) {
  // /proc/net/udp lists "sl local_address rem_address ..." with the local
  // port in hexadecimal after the colon.
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

void send_datagram(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t sent =
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  if (sent != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("sendto failed");
}

long udp_receive_buffer(std::uint16_t port) {
  const std::string command =
      "ss -H -u -a -n -m 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  ::pclose(pipe);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("rb([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

HostProcess::HostProcess(const fs::path& dir, const std::string& ini_text) : dir_(dir) {
  const HostPlatform& platform = host_platform();
  fs::copy_file(platform.host_program, dir_ / platform.host_program.filename(),
                fs::copy_options::overwrite_existing);
  fs::copy_file(platform.plugin, dir_ / platform.plugin.filename(),
                fs::copy_options::overwrite_existing);
  if (!ini_text.empty()) write_file(dir_ / "zqtsvr.ini", ini_text);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) stop();
}

namespace {

// Starts `program` with `args`, under Wine for the Windows build, its
// standard output and error going to files in `dir` (named after
// `output_prefix`), in `dir` as its working directory when `enter_dir`,
// through `runner` when it is not empty (the Linux build). Under Wine,
// `wine_debug` is WINEDEBUG unless the caller's environment sets it. Returns
// the process id.
pid_t spawn_in(const fs::path& dir, const fs::path& program, const std::vector<std::string>& args,
               const std::string& output_prefix, bool enter_dir,
               const std::vector<std::string>& runner = {},
               const std::string& wine_debug = "-all") {
  const HostPlatform& platform = host_platform();
  if (platform.wine && !runner.empty())
    throw std::runtime_error("a runner is for the Linux build's host only");
  std::vector<std::string> argv_storage = runner;
  if (platform.wine) argv_storage.push_back(platform.wine_loader.string());
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Under Wine: the configured prefix, and only the debug output that
  // `wine_debug` asks for unless the caller's environment says otherwise.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (platform.wine && !platform.wine_prefix.empty() && entry.starts_with("WINEPREFIX="))
      continue;
    env_storage.emplace_back(entry);
  }
  if (platform.wine) {
    if (!platform.wine_prefix.empty())
      env_storage.push_back("WINEPREFIX=" + platform.wine_prefix.string());
    if (std::getenv("WINEDEBUG") == nullptr) env_storage.push_back("WINEDEBUG=" + wine_debug);
  }
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / (output_prefix + "stdout.txt")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / (output_prefix + "stderr.txt")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (enter_dir) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("posix_spawn " + argv_storage[0] + " failed");
  return pid;
}

}  // namespace

namespace {

// Wine's start can fail before any of the program runs: the address of the
// user shared data page is already taken in the new process. Seen about once
// in a few thousand starts on a busy machine. Such a start ends with status 1
// before the program's image is mapped. Wine's line saying why ("failed to
// map the shared user data") is on its "virtual" channel, which a WINEDEBUG
// in the caller's environment (the Wine leg sets -all) turns off, so the
// line is not what tells such a start.
bool wine_gave_up(int status, bool program_mapped) {
  return !program_mapped && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Whether the process `pid` has mapped `program`'s image.
bool maps_program(pid_t pid, const std::string& program_name) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find(program_name) !=
         std::string::npos;
}

// Under Wine, until the new process `pid` has mapped `program` (its start is
// past) or has ended, at most `limit`. The status it ended with, when it
// ended first; it is then reaped.
std::optional<int> wine_start_end(pid_t pid, const fs::path& program,
                                  std::chrono::milliseconds limit) {
  const std::string name = program.filename().string();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (maps_program(pid, name)) return std::nullopt;
    struct timespec one_ms {
      0, 1'000'000
    };
    nanosleep(&one_ms, nullptr);
  }
  return std::nullopt;
}

RunOutcome run_once(const fs::path& dir, const std::string& program,
                    const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  // Wine's own errors: a run that Wine ends (a fault it cannot hand to the
  // program, a lost server) then says so in its standard error.
  const pid_t pid = spawn_in(dir, dir / program, args, program + ".", true, {}, "-all,err+all");
  RunOutcome outcome;
  bool mapped = !host_platform().wine;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the wait, so that an image mapped is seen before the
    // end that follows it.
    if (!mapped) mapped = maps_program(pid, program);
    const pid_t done = ::waitpid(pid, &outcome.status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &outcome.status, 0);
      break;
    }
    struct timespec two_ms {
      0, 2'000'000
    };
    nanosleep(&two_ms, nullptr);
  }
  outcome.standard_error = read_file(dir / (program + ".stderr.txt"));
  outcome.wine_gave_up = !outcome.timed_out && wine_gave_up(outcome.status, mapped);
  return outcome;
}

}  // namespace

RunOutcome run_host_program(const fs::path& dir, const std::string& program,
                            const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  // A start that Wine gave up on ran nothing of the program: it is made
  // again, at most twice, and counted.
  int failed_starts = 0;
  for (;;) {
    RunOutcome outcome = run_once(dir, program, args, limit);
    if (!outcome.wine_gave_up || failed_starts == max_failed_wine_starts) {
      outcome.failed_wine_starts = failed_starts;
      return outcome;
    }
    ++failed_starts;
  }
}

void HostProcess::start(const std::vector<std::string>& args,
                        const std::vector<std::string>& runner) {
  std::vector<std::string> all{"--records", records_path().string()};
  all.insert(all.end(), args.begin(), args.end());
  const fs::path program = dir_ / host_platform().host_program.filename();
  ended_.reset();
  // Under Wine: a start that Wine gives up on ran nothing of the host and is
  // made again, at most max_failed_wine_starts times.
  for (int failed = 0;; ++failed) {
    pid_ = spawn_in(dir_, program, all, "", false, runner, "-all,err+virtual");
    if (!host_platform().wine) return;
    ended_ = wine_start_end(pid_, program, std::chrono::seconds(20));
    if (!ended_ || !wine_gave_up(*ended_, false) || failed == max_failed_wine_starts) return;
  }
}

bool HostProcess::running() const {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

int HostProcess::stop() {
  if (pid_ <= 0) return -1;
  if (ended_) {
    pid_ = -1;
    return *ended_;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::vector<std::vector<std::string>> HostProcess::deliveries() const {
  const std::string bytes = read_file(records_path());
  std::vector<std::vector<std::string>> result;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    std::uint32_t count;
    std::memcpy(&count, bytes.data() + at, 4);
    at += 4;
    if (bytes.size() - at < std::size_t{count} * 492) break;
    std::vector<std::string> records;
    for (std::uint32_t i = 0; i < count; ++i, at += 492) records.push_back(bytes.substr(at, 492));
    result.push_back(std::move(records));
  }
  return result;
}

}  // namespace wj::test
