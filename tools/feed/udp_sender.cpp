/*
 * Sends batches of UDP datagrams over one IPv4 socket. A successful open comes first: it settles
 * the destination address, then creates, configures and binds the socket. After that, send
 * combines that shared address with each datagram's own port.
 */
#include "udp_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wj::tools {

// Also closes the socket left by an open that failed after creating it.
UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool dotted(const std::string& text, in_addr& address, const char* what, std::string& error) {
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return true;
  error = std::string(what) + " " + text + " is not an IPv4 address";
  return false;
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool UdpSender::open(const std::string& host, std::string& error, const SendRoute& route) {
  if (!route.group.empty()) {
    if (!dotted(route.group, address_, "group", error)) return false;
    // Multicast addresses have 1110 as their top four bits: 239 is 0xEF and passes, 192 is 0xC0
    // and does not. The mask needs host byte order, hence ntohl.
    if ((ntohl(address_.s_addr) & 0xF0000000u) != 0xE0000000u) {
      error = "group " + route.group + " is not an IPv4 multicast group (224.0.0.0/4)";
      return false;
    }
  } else if (::inet_pton(AF_INET, host.c_str(), &address_) != 1) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid; the first
    // result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
      return false;
    }
    address_ = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Asks for 4 MiB; the result is ignored because sending works with a smaller buffer too.
  int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Zeroed, this means any local address and port 0, so the kernel picks the port and getsockname
  // reads it back after bind.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!route.source_ip.empty() && !dotted(route.source_ip, local.sin_addr, "source", error))
    return false;
  if (!route.iface.empty()) {
    in_addr iface{};
    if (!dotted(route.iface, iface, "interface", error)) return false;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
      error = "IP_MULTICAST_IF " + route.iface + ": " + std::strerror(errno);
      return false;
    }
  }
  if (route.ttl >= 0 && !set_int_option(fd_, IPPROTO_IP, IP_MULTICAST_TTL, route.ttl)) {
    error = std::string("IP_MULTICAST_TTL: ") + std::strerror(errno);
    return false;
  }
  // Receivers on this machine hear the group too.
  set_int_option(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  socklen_t length = sizeof local;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    error = std::string("bind") + (route.source_ip.empty() ? "" : " " + route.source_ip) + ": " +
            std::strerror(errno);
    return false;
  }
  local_port_ = ntohs(local.sin_port);
  return true;
}

// Goes out in batches of up to 64, so 150 datagrams take at least three calls. The bytes are
// referenced in place and must stay valid until this returns.
std::size_t UdpSender::send(std::span<const Outgoing> datagrams) {
  constexpr std::size_t batch = 64;
  std::vector<sockaddr_in> to(std::min(batch, datagrams.size()));
  std::vector<iovec> iov(to.size());
  std::vector<mmsghdr> messages(to.size());
  std::size_t sent = 0;
  std::size_t failed = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(batch, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const Outgoing& d = datagrams[sent + i];
      to[i] = sockaddr_in{};
      to[i].sin_family = AF_INET;
      to[i].sin_port = htons(d.port);
      to[i].sin_addr = address_;
      // iovec has no const form; sendmmsg only reads these bytes.
      iov[i].iov_base = const_cast<char*>(d.bytes.data());
      iov[i].iov_len = d.bytes.size();
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &to[i];
      messages[i].msg_hdr.msg_namelen = sizeof to[i];
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(n), 0);
    if (done < 0) {
      // Nothing was taken, so the loop rebuilds the same batch and tries again at once, without a
      // pause.
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      // The first datagram cannot be sent: count it and go on with the rest.
      ++send_errors_;
      ++failed;
      last_error_ = std::strerror(errno);
      ++sent;
      continue;
    }
    // The kernel may take only part of a batch: after 40 of 64, the next one starts at the 41st,
    // where an error on that datagram then shows.
    sent += static_cast<std::size_t>(done);
  }
  // Skipped datagrams advanced the position too, so they are subtracted: 10 with 1 refused returns
  // 9.
  return sent - failed;
}

}  // namespace wj::tools
