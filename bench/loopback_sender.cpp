#include "loopback_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "loopback_datagram.h"

namespace bench {
namespace {

// Connecting fixes the destination, so the messages in offer carry no address.
int connected_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

}  // namespace

SendResult offer(std::uint16_t port, wj::decode::Market market, const std::vector<char>& datagram,
                 double rate, double seconds, std::uint64_t total, int threads, std::size_t batch) {
  std::vector<std::thread> senders;
  std::vector<std::uint64_t> sent(static_cast<std::size_t>(threads), 0);
  const std::uint64_t start = monotonic_ns() + 1'000'000;
  const auto duration = static_cast<std::uint64_t>(seconds * 1e9);
  const std::size_t stamp_at = stamp_offset(market);
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      const int fd = connected_socket(port);
      std::vector<std::vector<char>> buffers(batch, datagram);
      std::vector<iovec> iov(batch);
      std::vector<mmsghdr> messages(batch);
      for (std::size_t i = 0; i < batch; ++i) {
        iov[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const double my_rate = rate / threads;
      const auto n_threads = static_cast<std::uint64_t>(threads);
      const std::uint64_t my_total =
          total == 0 ? 0 : total / n_threads + (static_cast<std::uint64_t>(t) < total % n_threads);
      while (monotonic_ns() < start) {
      }
      std::uint64_t done = 0;
      for (;;) {
        const std::uint64_t now = monotonic_ns();
        if (total == 0 && now - start >= duration) break;
        if (total != 0 && done >= my_total) break;
        std::uint64_t due = batch;
        if (rate > 0) {
          const auto target =
              static_cast<std::uint64_t>(static_cast<double>(now - start) * 1e-9 * my_rate);
          if (target <= done) {
            sleep_ns(20'000);
            continue;
          }
          due = std::min<std::uint64_t>(target - done, batch);
        }
        if (total != 0) due = std::min(due, my_total - done);
        const std::uint64_t stamp = monotonic_ns();
        for (std::size_t i = 0; i < due; ++i) {
          std::memcpy(buffers[i].data() + stamp_at, &stamp, sizeof stamp);
        }
        const int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(due), 0);
        if (n > 0) done += static_cast<std::uint64_t>(n);
      }
      sent[static_cast<std::size_t>(t)] = done;
      ::close(fd);
    });
  }
  for (auto& s : senders) s.join();
  SendResult r;
  for (std::uint64_t s : sent) r.sent += s;
  r.seconds = static_cast<double>(monotonic_ns() - start) * 1e-9;
  return r;
}

}  // namespace bench
