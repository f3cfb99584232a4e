// Sends datagrams to the SH and SZ ports of one host, many per system call.
#ifndef WJ_TOOLS_FEED_UDP_SENDER_H
#define WJ_TOOLS_FEED_UDP_SENDER_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wj::tools {

struct Outgoing {
  std::span<const char> bytes;
  std::uint16_t port = 0;
};

// Where the datagrams leave from: a group to send to instead of the host, the
// local interface (address) the group is sent out of, the multicast TTL, and
// the local address the sender binds (its datagrams' source). Empty or
// negative: the system's choice.
struct SendRoute {
  std::string group;
  std::string iface;
  int ttl = -1;
  std::string source_ip;
};

class UdpSender {
 public:
  UdpSender() = default;
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // `host` is a dotted IPv4 address or a name that resolves to one; a
  // route's group replaces it.
  bool open(const std::string& host, std::string& error, const SendRoute& route = {});
  // Sends each datagram whole, in order, through sendmmsg; retries what the
  // kernel did not take at once. Returns how many were sent; errors are
  // counted in send_errors().
  std::size_t send(std::span<const Outgoing> datagrams);

  std::uint32_t address() const { return ntohl(address_.s_addr); }
  std::uint16_t local_port() const { return local_port_; }
  std::uint64_t send_errors() const { return send_errors_; }
  const std::string& last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  in_addr address_{};
  std::uint16_t local_port_ = 0;
  std::uint64_t send_errors_ = 0;
  std::string last_error_;
};

}  // namespace wj::tools

#endif
