/*
 * Gives a test a network of its own for multicast. enter_private_network moves into a new
 * namespace, or under Wine checks that it already runs in the prepared one, and then sets up
 * loopback with `ip` commands. After that send_from sends datagrams from a chosen local address,
 * and igmp_groups and igmp_has tell which groups a device has joined. The setup functions return
 * an error text, empty on success, while send_from throws.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host_process.h"

namespace wj::test {
namespace {

// Whether this process is in the namespace the Windows leg made for it: its
// inode is in WJ_PRIVATE_NETNS (scripts/windows-wine-leg.sh).
bool in_prepared_namespace() {
  const char* prepared = std::getenv("WJ_PRIVATE_NETNS");
  struct stat mine {};
  if (prepared == nullptr || ::stat("/proc/self/ns/net", &mine) != 0) return false;
  // Compared as text, so the variable must hold the inode as plain decimal digits.
  return std::to_string(mine.st_ino) == prepared;
}

// Stops at the first failing command and returns its error. The device comes up first because a
// route through a device that is down is refused, and `replace` lets the commands run again where
// they have already been run.
std::string prepare_loopback() {
  for (const char* command :
       {"ip link set lo up", "ip link set lo multicast on", "ip route replace 224.0.0.0/4 dev lo",
        "ip addr replace 127.0.0.2/8 dev lo", "ip addr replace 127.0.0.3/8 dev lo"}) {
    if (std::string error = run_network_command(command); !error.empty()) return error;
  }
  return "";
}

}  // namespace

std::string run_network_command(const std::string& command) {
  // The command is shell text; standard error joins the pipe so that a failure's message reaches
  // the returned string.
  const std::string quiet = command + " 2>&1";
  std::FILE* pipe = ::popen(quiet.c_str(), "r");
  if (pipe == nullptr) return "cannot run '" + command + "'";
  std::string output;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  if (status == 0) return "";
  return "'" + command + "' failed: " + output;
}

std::string enter_private_network() {
  if (host_platform().wine) {
    // The wineserver made the sockets' namespace before this test started.
    if (!in_prepared_namespace())
      return "the Windows leg's multicast tests run only in the network namespace "
             "scripts/windows-test.sh makes for the Wine tests (WJ_PRIVATE_NETNS names it), "
             "never on the machine's own interfaces";
    return prepare_loopback();
  }
  // Affects the calling thread and what it starts later; sockets already open stay in the old
  // namespace, so enter before making them.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a private network namespace (unshare(CLONE_NEWNET): ") +
           std::strerror(errno) + "); the multicast tests need root, as CI runs them";
  }
  return prepare_loopback();
}

std::string igmp_groups(const std::string& device) {
  // Lines "1\tlo        :     2      V3" open a device; its groups follow as
  // "\t\t\t\t030201EF     1 0:00000000\t\t0", in the kernel's byte order.
  std::ifstream in("/proc/net/igmp");
  std::string line;
  std::string groups;
  bool in_device = false;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("Idx", 0) == 0) continue;
    if (line[0] != '\t') {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      in_device = name == device;
      continue;
    }
    if (!in_device) continue;
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    in_addr a{};
    // The number is stored as parsed, with no htonl: on a little-endian machine 030201EF lies in
    // memory as EF 01 02 03, which is 239.1.2.3.
    a.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));
    groups += std::string(groups.empty() ? "" : " ") + ::inet_ntoa(a);
  }
  return groups;
}

bool igmp_has(const std::string& device, const std::string& group) {
  std::istringstream all(igmp_groups(device));
  std::string g;
  while (all >> g) {
    if (g == group) return true;
  }
  return false;
}

void send_from(const std::string& source, const std::string& destination, std::uint16_t port,
               const std::string& bytes, const std::string& iface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  in_addr out{};
  std::string error;
  // Each step runs only if those before it succeeded, and the first error is kept as text, so the
  // socket is closed in one place and errno is read before close can change it.
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1 ||
      (!iface.empty() && ::inet_pton(AF_INET, iface.c_str(), &out) != 1)) {
    error = "bad address";
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "bind " + source + ": " + std::strerror(errno);
  } else if (!iface.empty() && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out)) {
    error = "IP_MULTICAST_IF " + iface + ": " + std::strerror(errno);
  } else if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) != static_cast<ssize_t>(bytes.size())) {
    error = "sendto " + destination + ": " + std::strerror(errno);
  }
  ::close(fd);
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace wj::test
