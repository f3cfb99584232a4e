// loopback_bench: the receiver end to end over loopback UDP, against the
// machine's limit.
//
// The parent process offers SH datagrams built by the feed encoder (a clock
// record of the moment, then book records, padded to the size asked for) at
// stepped rates to one receiver at a time, each in a child process of its own
// (this program run again with --receiver=KIND), since the ACE Proactor is a
// process-wide singleton:
//
//   plugin  the plug-in's receiver: a wj::WJ_UDP_Handler on our Linux
//           proactor, events looped on a thread as the receiver thread does
//   counted the same with its counters on: a counters file (in the
//           temporary directory) and its heartbeat, as the plug-in runs by
//           default
//   aiocb   the same receiver on ACE's stock POSIX AIOCB proactor
//   recv    a plain blocking recv() loop on a socket: the machine's limit
//
// The callback counts deliveries and, while latency is measured, takes the
// CLOCK_MONOTONIC nanoseconds the sender wrote into the first record's total2
// field (copied bit for bit by the decoder) from its own clock. Several
// sending threads use sendmmsg so that the receivers' limits show, not the
// sender's. Results go to standard output and, with --out DIR, to
// DIR/results.md and DIR/loss.dat (for bench/plot_loss.gp).
#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/POSIX_Proactor.h>
#include <ace/Proactor.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WJ_UDP_Handler.h"
#include "feed_encoder.h"
#include "linux_proactor.h"
#include "stats/heartbeat.h"
#include "stats/stats_file.h"
#include "wj2rv_level2.h"

namespace {

using wj::Market;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ns(std::uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  ::nanosleep(&ts, nullptr);
}

// ---------------------------------------------------------------------------
// Datagrams

constexpr std::size_t header_and_clock = 9 + 10;
constexpr std::size_t book_total2 = 28;  // total2 within an SH book record
// Where the sender writes its clock: total2 of the datagram's first record.
constexpr std::size_t stamp_offset = header_and_clock + book_total2;

// An SH datagram of exactly `size` bytes stamped with the local date and time:
// as many book records as fit, then '0' bytes (skipped type-0 records, and a
// cut one at the end, which ends the walk silently).
std::vector<char> make_datagram(std::size_t size, std::size_t* records) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::int32_t date =
      (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  const auto hhmmss =
      static_cast<std::uint32_t>(local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec);
  wj::feed::PacketBuilder p;
  p.header().clock(Market::sh, date, hhmmss);
  const std::size_t length = wj::feed::record_length(Market::sh, '2');
  std::size_t n = 0;
  while (p.size() + length <= size) {
    wj::feed::ShBook b;
    char code[7];
    std::snprintf(code, sizeof code, "6%05zu", n);
    b.code = wj::feed::make_code(code);
    b.px1 = 10000 + static_cast<std::uint32_t>(n);
    b.px2 = b.px1 - 10;
    b.px3 = b.px1 + 30;
    b.px4 = b.px1 - 40;
    for (std::size_t i = 0; i < b.side1.size(); ++i) {
      b.side1[i] = {b.px1 - 10 * static_cast<std::uint32_t>(i + 1),
                    100 * static_cast<std::int64_t>(i + 1)};
      b.side2[i] = {b.px1 + 10 * static_cast<std::uint32_t>(i + 1),
                    200 * static_cast<std::int64_t>(i + 1)};
    }
    p.record(b);
    ++n;
  }
  std::vector<char> bytes = p.bytes();
  bytes.resize(size, '0');
  if (records != nullptr) *records = n;
  return bytes;
}

// ---------------------------------------------------------------------------
// The receiver child

std::atomic<std::uint64_t> deliveries{0};
std::atomic<std::uint64_t> delivered_records{0};
std::atomic<bool> latency_on{false};
std::vector<std::uint64_t> latencies;
std::atomic<std::size_t> latency_count{0};

void note_latency(std::uint64_t stamp) {
  if (!latency_on.load(std::memory_order_relaxed)) return;
  const std::size_t n = latency_count.load(std::memory_order_relaxed);
  if (n >= latencies.size()) return;
  latencies[n] = monotonic_ns() - stamp;
  latency_count.store(n + 1, std::memory_order_release);
}

void counting_callback(const ExtHqRecord* records, int count, int) {
  if (count > 0) note_latency(static_cast<std::uint64_t>(records[0].total2));
  delivered_records.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  deliveries.fetch_add(1, std::memory_order_relaxed);
}

int open_recv_socket(std::uint16_t port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void recv_loop(int fd) {
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) continue;
    if (static_cast<std::size_t>(n) >= stamp_offset + 8) {
      std::uint64_t stamp = 0;
      std::memcpy(&stamp, buffer.data() + stamp_offset, sizeof stamp);
      note_latency(stamp);
    }
    deliveries.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string percentile_line() {
  const std::size_t n = latency_count.load(std::memory_order_acquire);
  std::vector<std::uint64_t> v(latencies.begin(), latencies.begin() + static_cast<long>(n));
  std::sort(v.begin(), v.end());
  auto at = [&](double q) -> std::uint64_t {
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  char text[128];
  std::snprintf(text, sizeof text, "%zu %" PRIu64 " %" PRIu64 " %" PRIu64, n, at(0.5), at(0.99),
                at(0.999));
  return text;
}

// Serves the parent's commands on standard input, one a line: "count",
// "lat_on" (resets and starts latency samples), "lat_off", "lat".
int run_receiver(const std::string& kind, std::uint16_t port, int rcvbuf) {
  latencies.resize(4u << 20);
  std::thread worker;
  if (kind == "recv") {
    const int fd = open_recv_socket(port, rcvbuf);
    if (fd < 0) {
      std::perror("socket");
      return 2;
    }
    worker = std::thread(recv_loop, fd);
  } else {
    ACE::init();
    if (kind == "plugin" || kind == "counted") {
      if (wj::install_linux_proactor() != 0) return 2;
    } else if (kind == "aiocb") {
      ACE_Proactor::instance(new ACE_Proactor(new ACE_POSIX_AIOCB_Proactor(), true), true);
    } else {
      std::fprintf(stderr, "unknown receiver %s\n", kind.c_str());
      return 2;
    }
    // Lives until the process ends, as the plug-in's receivers do.
    auto* handler = new wj::WJ_UDP_Handler(&counting_callback, "", wj::Market::sh);
    wj::stats::StatsFile* counters = nullptr;
    if (kind == "counted") {
      const std::string dir = (std::filesystem::temp_directory_path() /
                               ("loopback_bench." + std::to_string(::getpid())))
                                  .string();
      std::filesystem::create_directories(dir);
      counters = wj::stats::open_stats_file(dir.c_str());
      std::filesystem::remove_all(dir);  // the mapping stays
      if (counters == nullptr) return 2;
      handler->counters().attach(counters, wj::Market::sh);
    }
    const ACE_INET_Addr local(port, "127.0.0.1");
    if (handler->open_endpoint(local, rcvbuf) == -1) return 2;
    if (counters != nullptr) {
      auto* heartbeat = new wj::stats::Heartbeat(counters, {&handler->counters()});
      if (heartbeat->start() != 0) return 2;
    }
    worker = std::thread([] {
      for (;;) ACE_Proactor::instance()->handle_events();
    });
  }
  worker.detach();
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "count") {
      std::printf("%" PRIu64 " %" PRIu64 "\n", deliveries.load(), delivered_records.load());
    } else if (command == "lat_on") {
      latency_count.store(0);
      latency_on.store(true);
      std::printf("ok\n");
    } else if (command == "lat_off") {
      latency_on.store(false);
      std::printf("ok\n");
    } else if (command == "lat") {
      std::printf("%s\n", percentile_line().c_str());
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  std::_Exit(0);  // the event loop never returns; nothing to tear down
}

// ---------------------------------------------------------------------------
// The parent

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Receiver {
 public:
  Receiver(const std::string& kind, int rcvbuf) : kind_(kind), port_(free_port()) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string a1 = "--receiver=" + kind;
      const std::string a2 = "--port=" + std::to_string(port_);
      const std::string a3 = "--rcvbuf=" + std::to_string(rcvbuf);
      ::execl("/proc/self/exe", "loopback_bench", a1.c_str(), a2.c_str(), a3.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    ready_ = read_line() == "ready";
  }
  ~Receiver() {
    std::fclose(to_);
    std::fclose(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::string& kind() const { return kind_; }

  std::string ask(const char* command) {
    std::fprintf(to_, "%s\n", command);
    std::fflush(to_);
    return read_line();
  }
  std::uint64_t count() {
    std::istringstream in(ask("count"));
    std::uint64_t n = 0;
    in >> n;
    return n;
  }
  // The count once it has stopped moving: 200 ms without a change, or 5 s.
  std::uint64_t settled_count() {
    std::uint64_t last = count();
    int still = 0;
    for (int i = 0; i < 50 && still < 2; ++i) {
      sleep_ns(100'000'000);
      const std::uint64_t now = count();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }

 private:
  std::string read_line() {
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return {};
    return std::string(line, std::strcspn(line, "\r\n"));
  }

  std::string kind_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  bool ready_ = false;
};

struct SendResult {
  std::uint64_t sent = 0;
  double seconds = 0;
};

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

// Offers `rate` datagrams a second (0: as fast as possible) for `seconds`, or
// `total` datagrams when total is not 0, from `threads` threads, each sending
// up to `batch` per sendmmsg; every datagram carries its send time.
SendResult offer(std::uint16_t port, const std::vector<char>& datagram, double rate, double seconds,
                 std::uint64_t total, int threads, std::size_t batch) {
  std::vector<std::thread> senders;
  std::vector<std::uint64_t> sent(static_cast<std::size_t>(threads), 0);
  const std::uint64_t start = monotonic_ns() + 1'000'000;
  const auto duration = static_cast<std::uint64_t>(seconds * 1e9);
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
      const std::uint64_t my_total =
          total == 0
              ? 0
              : total / static_cast<std::uint64_t>(threads) +
                    (static_cast<std::uint64_t>(t) < total % static_cast<std::uint64_t>(threads)
                         ? 1
                         : 0);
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
          std::memcpy(buffers[i].data() + stamp_offset, &stamp, sizeof stamp);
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

struct Options {
  std::vector<double> rates{10000, 50000, 100000, 150000, 200000, 250000, 300000, 400000, 500000};
  std::vector<std::size_t> sizes{1400, 4000};
  std::vector<std::string> receivers{"plugin", "recv", "aiocb"};
  double seconds = 1;
  int threads = 4;
  double latency_rate = 10000;
  double latency_seconds = 3;
  std::vector<std::uint64_t> bursts{1000, 5000, 20000};
  std::vector<std::size_t> burst_sizes{1400, 3700};
  int burst_threads = 1;
  int rcvbuf = wj::default_receive_buffer;
  std::string out;
  bool smoke = false;
};

template <class T>
std::vector<T> parse_list(const std::string& text) {
  std::vector<T> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    if constexpr (std::is_same_v<T, std::string>) {
      v.push_back(item);
    } else {
      v.push_back(static_cast<T>(std::stod(item)));
    }
  }
  return v;
}

std::string format_rate(double r) {
  char text[32];
  if (r >= 1000) {
    std::snprintf(text, sizeof text, "%gk", r / 1000);
  } else {
    std::snprintf(text, sizeof text, "%g", r);
  }
  return text;
}

int read_int_file(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

int smoke() {
  Receiver receiver("plugin", wj::default_receive_buffer);
  if (!receiver.ready()) {
    std::fprintf(stderr, "smoke: receiver did not start\n");
    return 1;
  }
  std::size_t records = 0;
  const std::vector<char> d = make_datagram(1400, &records);
  const SendResult s = offer(receiver.port(), d, 10000, 0, 100, 1, 8);
  const std::uint64_t got = receiver.settled_count();
  std::printf("smoke: sent %" PRIu64 ", received %" PRIu64 "\n", s.sent, got);
  return s.sent == 100 && got == 100 ? 0 : 1;
}

int run_parent(const Options& o) {
  if (o.smoke) return smoke();
  std::ostringstream md;
  const unsigned cores = std::thread::hardware_concurrency();
  char today[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  const int rmem_max = read_int_file("/proc/sys/net/core/rmem_max");
  const int rmem_default = read_int_file("/proc/sys/net/core/rmem_default");
  md << "Loopback run of " << today << ", " << cores << " cores, " << o.threads
     << " sending threads, " << o.seconds << " s per step; net.core.rmem_max = " << rmem_max
     << ", rmem_default = " << rmem_default << ", WJ_UDP_RCVBUF asked = " << o.rcvbuf << ".\n\n";

  // loss[size][receiver][rate]
  std::vector<std::vector<std::vector<double>>> loss(
      o.sizes.size(), std::vector<std::vector<double>>(o.receivers.size(),
                                                       std::vector<double>(o.rates.size(), -1)));
  std::vector<std::vector<std::vector<double>>> achieved = loss;
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    std::size_t records = 0;
    for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
      Receiver receiver(o.receivers[ri], o.rcvbuf);
      if (!receiver.ready()) {
        std::fprintf(stderr, "%s: receiver did not start\n", o.receivers[ri].c_str());
        continue;
      }
      for (std::size_t k = 0; k < o.rates.size(); ++k) {
        const std::vector<char> d = make_datagram(o.sizes[si], &records);
        const std::uint64_t before = receiver.settled_count();
        const SendResult s = offer(receiver.port(), d, o.rates[k], o.seconds, 0, o.threads, 32);
        const std::uint64_t got = receiver.settled_count() - before;
        const double lost = s.sent == 0
                                ? 0
                                : 100.0 * static_cast<double>(s.sent - std::min(got, s.sent)) /
                                      static_cast<double>(s.sent);
        loss[si][ri][k] = lost;
        achieved[si][ri][k] = static_cast<double>(s.sent) / s.seconds;
        std::fprintf(stderr,
                     "%zu B %-6s offered %8.0f/s sent %8.0f/s received %" PRIu64 "/%" PRIu64
                     " loss %.3f%%\n",
                     o.sizes[si], o.receivers[ri].c_str(), o.rates[k], achieved[si][ri][k], got,
                     s.sent, lost);
      }
    }
  }

  // Loss table and zero-loss rates.
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    md << "### Loss by offered rate, " << o.sizes[si]
       << "-byte datagrams\n\n| offered/s | sent/s (min over receivers) |";
    for (const auto& r : o.receivers) md << " " << r << " loss % |";
    md << "\n|---:|---:|";
    for (std::size_t i = 0; i < o.receivers.size(); ++i) md << "---:|";
    md << "\n";
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      double least = 1e18;
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        if (achieved[si][ri][k] >= 0) least = std::min(least, achieved[si][ri][k]);
      }
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.0f", least);
      md << "| " << format_rate(o.rates[k]) << " | " << cell << " |";
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        if (loss[si][ri][k] < 0) {
          md << " - |";
        } else {
          std::snprintf(cell, sizeof cell, "%.3f", loss[si][ri][k]);
          md << " " << cell << " |";
        }
      }
      md << "\n";
    }
    md << "\n";
  }
  md << "### Highest offered rate with zero loss\n\n| datagram | plugin | recv() loop | ACE AIOCB "
        "| "
        "plugin / recv | plugin / AIOCB |\n|---:|---:|---:|---:|---:|---:|\n";
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    auto knee = [&](const std::string& kind) -> double {
      const auto it = std::find(o.receivers.begin(), o.receivers.end(), kind);
      if (it == o.receivers.end()) return -1;
      const std::size_t ri = static_cast<std::size_t>(it - o.receivers.begin());
      double best = 0;
      for (std::size_t k = 0; k < o.rates.size(); ++k) {
        if (loss[si][ri][k] == 0) best = std::max(best, o.rates[k]);
      }
      return best;
    };
    const double p = knee("plugin"), r = knee("recv"), a = knee("aiocb");
    auto ratio = [](double x, double y) {
      char t[32];
      if (x < 0 || y <= 0) return std::string(y == 0 && x > 0 ? "inf" : "-");
      std::snprintf(t, sizeof t, "%.2f", x / y);
      return std::string(t);
    };
    auto shown = [&](double x) {
      if (x < 0) return std::string("-");
      if (x == 0) return std::string("< " + format_rate(o.rates.front()));
      return format_rate(x) + (x == o.rates.back() ? " (top step)" : "");
    };
    md << "| " << o.sizes[si] << " B | " << shown(p) << " | " << shown(r) << " | " << shown(a)
       << " | " << ratio(p, r) << " | " << ratio(p, a) << " |\n";
    if (const double c = knee("counted"); c >= 0) {
      md << "|   with counters | " << shown(c) << " | | | " << ratio(c, r) << " | " << ratio(c, a)
         << " |\n";
    }
  }
  md << "\n";

  // Latency, send to callback (recv loop: send to recv return).
  md << "### Latency from send to callback at " << format_rate(o.latency_rate)
     << " datagrams/s, 1400-byte datagrams, one datagram per sendmmsg\n\n"
        "| receiver | samples | p50 µs | p99 µs | p99.9 µs |\n|---|---:|---:|---:|---:|\n";
  for (const char* kind_name : {"plugin", "recv"}) {
    const std::string kind = kind_name;
    Receiver receiver(kind, o.rcvbuf);
    if (!receiver.ready()) continue;
    const std::vector<char> d = make_datagram(1400, nullptr);
    offer(receiver.port(), d, o.latency_rate, 0.3, 0, 1, 1);  // warm-up
    receiver.settled_count();
    receiver.ask("lat_on");
    offer(receiver.port(), d, o.latency_rate, o.latency_seconds, 0, 1, 1);
    receiver.settled_count();
    receiver.ask("lat_off");
    std::istringstream in(receiver.ask("lat"));
    std::uint64_t n = 0, p50 = 0, p99 = 0, p999 = 0;
    in >> n >> p50 >> p99 >> p999;
    char row[160];
    std::snprintf(row, sizeof row, "| %s | %" PRIu64 " | %.1f | %.1f | %.1f |\n",
                  kind == "plugin" ? "plugin" : "recv() loop (baseline)", n, p50 / 1e3, p99 / 1e3,
                  p999 / 1e3);
    md << row;
    std::fprintf(stderr, "latency %s: %s", kind.c_str(), row);
  }
  md << "\n";

  // Market-open bursts: N datagrams back to back.
  md << "### Market-open burst: datagrams lost of N sent back to back (" << o.burst_threads
     << " sending thread, sendmmsg of 64)\n\n| WJ_UDP_RCVBUF | datagram |";
  for (std::uint64_t n : o.bursts) md << " N=" << n << " plugin | N=" << n << " recv() |";
  md << "\n|---:|---:|";
  for (std::size_t i = 0; i < o.bursts.size(); ++i) md << "---:|---:|";
  md << "\n";
  for (const int rcvbuf : {0, o.rcvbuf}) {
    for (const std::size_t size : o.burst_sizes) {
      md << "| " << (rcvbuf == 0 ? std::string("0 (system default)") : std::to_string(rcvbuf))
         << " | " << size << " B |";
      Receiver plugin("plugin", rcvbuf);
      Receiver plain("recv", rcvbuf);
      const std::vector<char> d = make_datagram(size, nullptr);
      for (std::uint64_t n : o.bursts) {
        for (Receiver* r : {&plugin, &plain}) {
          if (!r->ready()) {
            md << " - |";
            continue;
          }
          const std::uint64_t before = r->settled_count();
          const SendResult s = offer(r->port(), d, 0, 0, n, o.burst_threads, 64);
          const std::uint64_t got = r->settled_count() - before;
          const std::uint64_t lost = s.sent - std::min(got, s.sent);
          md << " " << lost << " |";
          std::fprintf(stderr,
                       "burst rcvbuf=%d %zu B N=%" PRIu64 " %s: sent %" PRIu64
                       " in %.1f ms, lost %" PRIu64 "\n",
                       rcvbuf, size, n, r->kind().c_str(), s.sent, s.seconds * 1e3, lost);
        }
      }
      md << "\n";
    }
  }
  md << "\n";

  std::printf("%s", md.str().c_str());
  if (!o.out.empty()) {
    std::ofstream(o.out + "/results.md") << md.str();
    std::ofstream dat(o.out + "/loss.dat");
    // One block per datagram size: rate, then one loss column per receiver.
    for (std::size_t si = 0; si < o.sizes.size(); ++si) {
      dat << "# size " << o.sizes[si] << " rate";
      for (const auto& r : o.receivers) dat << " " << r;
      dat << "\n";
      for (std::size_t k = 0; k < o.rates.size(); ++k) {
        dat << o.rates[k];
        for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) dat << " " << loss[si][ri][k];
        dat << "\n";
      }
      dat << "\n\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string receiver;
  int port = 0;
  int rcvbuf = wj::default_receive_buffer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--receiver=")) {
      receiver = v;
    } else if (const char* v = value("--port=")) {
      port = std::atoi(v);
    } else if (const char* v = value("--rcvbuf=")) {
      rcvbuf = std::atoi(v);
      o.rcvbuf = rcvbuf;
    } else if (const char* v = value("--rates=")) {
      o.rates = parse_list<double>(v);
    } else if (const char* v = value("--sizes=")) {
      o.sizes = parse_list<std::size_t>(v);
    } else if (const char* v = value("--receivers=")) {
      o.receivers = parse_list<std::string>(v);
    } else if (const char* v = value("--seconds=")) {
      o.seconds = std::atof(v);
    } else if (const char* v = value("--threads=")) {
      o.threads = std::max(1, std::atoi(v));
    } else if (const char* v = value("--latency-rate=")) {
      o.latency_rate = std::atof(v);
    } else if (const char* v = value("--latency-seconds=")) {
      o.latency_seconds = std::atof(v);
    } else if (const char* v = value("--bursts=")) {
      o.bursts = parse_list<std::uint64_t>(v);
    } else if (const char* v = value("--burst-sizes=")) {
      o.burst_sizes = parse_list<std::size_t>(v);
    } else if (const char* v = value("--burst-threads=")) {
      o.burst_threads = std::max(1, std::atoi(v));
    } else if (const char* v = value("--out=")) {
      o.out = v;
    } else if (a == "--smoke") {
      o.smoke = true;
    } else {
      std::fprintf(stderr,
                   "usage: loopback_bench [--smoke] [--out=DIR] [--rates=R,..] [--sizes=B,..]\n"
                   "  [--receivers=plugin,counted,recv,aiocb] [--seconds=S] [--threads=N]\n"
                   "  [--latency-rate=R] [--latency-seconds=S] [--bursts=N,..]\n"
                   "  [--burst-sizes=B,..] [--burst-threads=N] [--rcvbuf=BYTES]\n");
      return 2;
    }
  }
  if (!receiver.empty()) return run_receiver(receiver, static_cast<std::uint16_t>(port), rcvbuf);
  return run_parent(o);
}
