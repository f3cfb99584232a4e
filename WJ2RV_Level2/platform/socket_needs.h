// What a reader of a market's datagrams (the counters, the flight recorder)
// needs the kernel to hand with each datagram. A reader says what it needs;
// it never sets an option itself: the receiver merges the needs and sets the
// options on its socket (receive/socket_options.h). Where the platform's
// proactor hands none of these over (IOCP), asking for them sets nothing.
#ifndef WJ2RV_LEVEL2_PLATFORM_SOCKET_NEEDS_H
#define WJ2RV_LEVEL2_PLATFORM_SOCKET_NEEDS_H

namespace wj::platform {

struct SocketNeeds {
  bool receive_time = false;  // the kernel's receive time (Linux: SO_TIMESTAMPNS)
  bool drop_count = false;    // the socket's drop count when it was queued (Linux: SO_RXQ_OVFL)
  bool destination = false;   // the address it was sent to (Linux: IP_PKTINFO)

  bool operator==(const SocketNeeds&) const = default;
};

// What two readers need together: whatever either needs.
constexpr SocketNeeds operator|(const SocketNeeds& a, const SocketNeeds& b) {
  return SocketNeeds{a.receive_time || b.receive_time, a.drop_count || b.drop_count,
                     a.destination || b.destination};
}

}  // namespace wj::platform

#endif
