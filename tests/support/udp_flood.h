// Both feeds flooded over UDP, as fast as loopback takes them, for the tests
// that end or watch a host while its receivers are busy.
#ifndef WJ2RV_LEVEL2_TESTS_UDP_FLOOD_H
#define WJ2RV_LEVEL2_TESTS_UDP_FLOOD_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace wj::test {

// Where a market's datagrams go: an IPv4 address (host order) and a port.
struct Destination {
  std::uint32_t address = INADDR_LOOPBACK;
  std::uint16_t port = 0;
};

// Datagrams of about 3.7 KB that decode to deliveries, sent to both markets
// by turns from `threads` threads as fast as loopback takes them; with
// `bad_sh` (`bad_sz`), one of every 128 of the market's has a bad first
// byte, so that its flight recorder dumps. With `sz_bursts`, SZ's come only
// in the first 200 ms of every 1.5 s: a market with a re-join time of a
// second falls silent long enough to re-join.
class Flood {
 public:
  struct Options {
    bool bad_sh = false;
    bool bad_sz = false;
    int threads = 2;
    bool sz_bursts = false;
  };

  // To both ports on 127.0.0.1.
  Flood(std::uint16_t sh, std::uint16_t sz, bool bad)
      : Flood({INADDR_LOOPBACK, sh}, {INADDR_LOOPBACK, sz}, {.bad_sh = bad}) {}

  Flood(Destination sh, Destination sz, Options options);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;
};

}  // namespace wj::test

#endif
