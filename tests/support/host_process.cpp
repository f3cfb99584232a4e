#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wj::test {
namespace fs = std::filesystem;

Temp_Dir::Temp_Dir() {
  std::string pattern = (fs::temp_directory_path() / "wj2rv-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Temp_Dir::~Temp_Dir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

Host_Process::Host_Process(const fs::path& dir, const std::string& ini_text) : dir_(dir) {
  fs::copy_file(WJ_QUOTE_HOST_PATH, dir_ / "quote_host", fs::copy_options::overwrite_existing);
  fs::copy_file(WJ_PLUGIN_PATH, dir_ / fs::path(WJ_PLUGIN_PATH).filename(),
                fs::copy_options::overwrite_existing);
  if (!ini_text.empty()) write_file(dir_ / "zqtsvr.ini", ini_text);
}

Host_Process::~Host_Process() {
  if (pid_ > 0) stop();
}

void Host_Process::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage{(dir_ / "quote_host").string(), "--records",
                                        records_path().string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn quote_host failed");
  }
}

bool Host_Process::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

int Host_Process::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::vector<std::vector<std::string>> Host_Process::deliveries() const {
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
