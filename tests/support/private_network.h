// Multicast tests run in a network namespace of their own, never on the
// machine's interfaces: loopback up with multicast on, 224.0.0.0/4 routed to
// it, the extra loopback addresses 127.0.0.2 .. 127.0.0.9 for senders, and
// interfaces a test makes (veth pairs) that vanish with the namespace.
//
// For the Linux build the test process enters a fresh namespace itself
// (unshare, as root; the programs it starts inherit it). For the Windows
// build under Wine the sockets belong to the wineserver, which must live in
// the same namespace as the test: scripts/windows-test.sh runs the whole
// Wine leg inside one (unshare --net, its inode in WJ_PRIVATE_NETNS), and the
// test only checks that it runs in that one and prepares loopback there.
#ifndef WJ2RV_TESTS_PRIVATE_NETWORK_H
#define WJ2RV_TESTS_PRIVATE_NETWORK_H

#include <cstdint>
#include <string>

namespace wj::test {

// Enters (or, under Wine, checks) the private namespace and prepares
// loopback. Returns "" on success, or why it could not: the test must fail
// with that text.
std::string enter_private_network();

// Runs a shell command (an `ip` call); "" or its failure text.
std::string run_network_command(const std::string& command);

// The groups joined on interface `device`, from /proc/net/igmp, dotted.
std::string igmp_groups(const std::string& device);
bool igmp_has(const std::string& device, const std::string& group);

// One UDP datagram from `source` (a local address; port chosen by the
// system) to `destination`:`port`, leaving by the interface with the address
// `iface` when it is not empty (for a group). Throws on failure.
void send_from(const std::string& source, const std::string& destination, std::uint16_t port,
               const std::string& bytes, const std::string& iface = "");

}  // namespace wj::test

#endif
