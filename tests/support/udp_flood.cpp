#include "udp_flood.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "feed_encoder.h"
#include "feed_packets.h"

namespace wj::test {

using namespace std::chrono_literals;
using namespace wj::feed;

Flood::Flood(Destination sh, Destination sz, Options options) {
  const std::int32_t today = wj::test::local_now().date;
  PacketBuilder shp, szp;
  shp.header().clock(decode::Market::sh, today, 1);
  szp.header().clock(decode::Market::sz, today, 1);
  for (int i = 0; i < 12; ++i) {
    ShBook b;
    b.code = make_code(("6000" + std::to_string(10 + i)).c_str());
    shp.record(b);
    SzBook z;
    z.code = make_code(("0000" + std::to_string(10 + i)).c_str());
    szp.record(z);
  }
  const std::string packets[] = {wj::test::datagram(shp), wj::test::datagram(szp)};
  const std::string bad_packets[] = {"X" + packets[0].substr(1), "X" + packets[1].substr(1)};
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < options.threads; ++t) {
    senders_.emplace_back([this, sh, sz, packets, bad_packets, options, started] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      for (unsigned n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
        const int market = static_cast<int>(n % 2);
        if (market == 1 && options.sz_bursts &&
            (std::chrono::steady_clock::now() - started) % 1500ms >= 200ms)
          continue;
        const Destination& d = market == 0 ? sh : sz;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(d.address);
        to.sin_port = htons(d.port);
        const bool bad = market == 0 ? options.bad_sh : options.bad_sz;
        const std::string& p = bad && n / 2 % 128 == 0 ? bad_packets[market] : packets[market];
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      ::close(fd);
    });
  }
}

Flood::~Flood() {
  stop_ = true;
  for (auto& t : senders_) t.join();
}

}  // namespace wj::test
