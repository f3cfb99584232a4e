#include "loopback_receiver.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/POSIX_Proactor.h>
#include <ace/Proactor.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "decode/sh_records.h"
#include "decode/sys_clock.h"
#include "loopback_datagram.h"
#include "platform/platform.h"
#include "plugin_entry.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/plugin_proactor.h"
#include "wj2rv_level2.h"

namespace bench {
namespace {

using wj::decode::Market;

std::atomic<std::uint64_t> deliveries[2]{};  // by market
std::atomic<bool> latency_on{false};
std::vector<std::uint64_t> latencies;
// Doubles as the next free index and as the number of finished samples.
std::atomic<std::size_t> latency_count{0};

// Only the one receiving thread writes samples.
void note_latency(std::uint64_t stamp) {
  if (!latency_on.load(std::memory_order_relaxed)) return;
  const std::size_t n = latency_count.load(std::memory_order_relaxed);
  // Once the array is full, further samples are dropped and the earlier ones stay.
  if (n >= latencies.size()) return;
  // CLOCK_MONOTONIC is common to all processes of a machine, so the sender's stamp can be
  // subtracted here.
  latencies[n] = monotonic_ns() - stamp;
  // Stored after the sample itself: the release pairs with the acquire in percentile_line, which
  // therefore sees only finished samples.
  latency_count.store(n + 1, std::memory_order_release);
}

// Adds one per call, however many records the call brings. Only the first record is read for the
// stamp, since the sender writes it nowhere else.
void counting_callback(const ExtHqRecord* records, int count, int) {
  if (count <= 0) return;
  note_latency(static_cast<std::uint64_t>(records[0].total2));
  deliveries[records[0].market_flag == 1 ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

int open_socket(std::uint16_t port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // Zero or less keeps the system's default buffer.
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

// Takes the stamp straight from the raw bytes, always at the SH offset. A sample needs 47 + 8 = 55
// bytes; a shorter datagram is still counted. memcpy is used because the offset is not aligned for
// a 64-bit load.
void note_datagram(const char* bytes, std::size_t length) {
  const std::size_t at = stamp_offset(Market::sh);
  if (length >= at + 8) {
    std::uint64_t stamp = 0;
    std::memcpy(&stamp, bytes + at, sizeof stamp);
    note_latency(stamp);
  }
  deliveries[0].fetch_add(1, std::memory_order_relaxed);
}

void recv_loop(int fd) {
  // Larger than any UDP payload, so recv() cuts nothing off.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero is a valid, empty datagram and is counted; an error just leads to the next recv().
    if (n >= 0) note_datagram(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Fits the callback to the form RecordSink takes; the context pointer is not needed because the
// counters are global.
void deliver_to_counter(void*, const ExtHqRecord* records, int count, int record_size) {
  counting_callback(records, count, record_size);
}

// One datagram as the plug-in's receiver takes it: decoded with the local
// time of the moment into the same callback, with the same size rule.
void decode_as_the_plugin_does(const char* bytes, std::size_t size) {
  if (!wj::receive::WJ_UDP_Handler::takes_datagram(true, size,
                                                   wj::receive::WJ_UDP_Handler::next_read_size))
    return;
  const wj::decode::DecodeContext context{wj::decode::make_sys_clock(wj::platform::local_time()),
                                          wj::decode::RecordSink{&deliver_to_counter, nullptr},
                                          wj::decode::LogSink{},
                                          wj::decode::market_state(Market::sh), nullptr};
  wj::decode::decode_packet(wj::decode::sh_feed, bytes, size, context);
}

// The receiver a user writes by hand: one recv() a datagram, each decoded.
void recv_decode_loop(int fd) {
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) decode_as_the_plugin_does(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Up to recvmmsg_batch datagrams a blocking call into memory of its own.
template <void (*each)(const char*, std::size_t)>
void recvmmsg_loop(int fd) {
  constexpr std::size_t slot = 65536;
  std::vector<char> storage(recvmmsg_batch * slot);
  mmsghdr messages[recvmmsg_batch];
  iovec iov[recvmmsg_batch];
  for (;;) {
    // The kernel writes lengths and flags back into the headers, so they are set up afresh before
    // each call.
    for (unsigned i = 0; i < recvmmsg_batch; ++i) {
      iov[i] = {storage.data() + i * slot, slot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks for the first datagram only, then takes what is already queued. On an
    // error n is -1 and the loop below does nothing.
    const int n = ::recvmmsg(fd, messages, recvmmsg_batch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
      each(storage.data() + static_cast<std::size_t>(i) * slot, messages[i].msg_len);
    }
  }
}

std::string percentile_line() {
  const std::size_t n = latency_count.load(std::memory_order_acquire);
  // Sorting a copy leaves the samples in arrival order and lets the receiving thread go on
  // appending.
  std::vector<std::uint64_t> v(latencies.begin(), latencies.begin() + static_cast<long>(n));
  std::sort(v.begin(), v.end());
  auto at = [&](double q) -> std::uint64_t {
    if (v.empty()) return 0;
    // With 1000 samples the three values are v[500], v[990] and v[999]; the min keeps the index
    // inside the array. Without samples each is 0.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  char text[128];
  std::snprintf(text, sizeof text, "%zu %" PRIu64 " %" PRIu64 " %" PRIu64, n, at(0.5), at(0.99),
                at(0.999));
  return text;
}

// Covers every thread of the process, the command loop included.
std::uint64_t cpu_microseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Starts the receiving thread of `kind`; false when it cannot.
bool start(const std::string& kind, std::uint16_t sh_port, std::uint16_t sz_port, int rcvbuf) {
  if (kind == "recv" || kind == "recvmmsg" || kind == "recv_decode" || kind == "recvmmsg_decode") {
    const int fd = open_socket(sh_port, rcvbuf);
    if (fd < 0) {
      std::perror("socket");
      return false;
    }
    void (*loop)(int) = kind == "recv"              ? recv_loop
                        : kind == "recvmmsg"        ? recvmmsg_loop<note_datagram>
                        : kind == "recvmmsg_decode" ? recvmmsg_loop<decode_as_the_plugin_does>
                                                    : recv_decode_loop;
    std::thread(loop, fd).detach();
    return true;
  }
  ACE::init();
  ACE_Proactor* proactor = nullptr;
  if (kind == "aiocb") {
    proactor = new ACE_Proactor(new ACE_POSIX_AIOCB_Proactor(), true);
  } else if (kind == "plugin" || kind == "counted" || kind == "counted_reads" ||
             kind == "recorded" || kind == "markets") {
    proactor = wj::receive::plugin_proactor();
    if (proactor == nullptr) return false;
  } else {
    std::fprintf(stderr, "unknown receiver %s\n", kind.c_str());
    return false;
  }
  // The receivers as the plug-in's receiver thread builds them, in a host
  // directory of their own (the counters file, a log line, a dump).
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("loopback_bench." + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  wj::ReceiverConfig config;
  config.sh_port = sh_port;
  config.sz_port = kind == "markets" ? sz_port : 0;
  config.receive_buffer = rcvbuf;
  config.counters = kind == "counted" || kind == "counted_reads" || kind == "recorded";
  config.batches = kind != "counted_reads";
  // Clean traffic triggers nothing: the ring's copies are the cost.
  config.recorder_ring = kind == "recorded" ? recorded_ring : 0;
  // They live until the process ends, as the plug-in's receivers do.
  auto* receivers = new wj::MarketReceivers(*proactor, &counting_callback, dir.c_str());
  const bool opened = receivers->open(config) == 0;
  std::filesystem::remove_all(dir);  // the counters' mapping stays
  if (!opened) return false;
  std::thread([receivers] { receivers->run_event_loop(); }).detach();
  return true;
}

}  // namespace

int run_receiver(const std::string& kind, std::uint16_t sh_port, std::uint16_t sz_port, int rcvbuf,
                 int cpu) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);  // the threads started below inherit it
  }
  // Room for 4,194,304 samples, 32 MiB. Filling it now also touches the memory before any
  // measurement.
  latencies.resize(4u << 20);
  if (!start(kind, sh_port, sz_port, rcvbuf)) return 2;
  // Printed only once the receiver is open, so the parent can wait for it before sending. The
  // flush matters because output to a pipe is buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "count") {
      // Each counter is loaded once, so the printed sum always matches the two parts beside it.
      const std::uint64_t sh = deliveries[0].load(), sz = deliveries[1].load();
      std::printf("%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", sh + sz, sh, sz);
    } else if (command == "cpu") {
      std::printf("%" PRIu64 "\n", cpu_microseconds());
    } else if (command == "lat_on") {
      // Reset before sampling is switched on, so that new samples start at index 0.
      latency_count.store(0);
      latency_on.store(true);
      std::printf("ok\n");
    } else if (command == "lat_off") {
      // The samples remain, so "lat" can still be asked afterwards.
      latency_on.store(false);
      std::printf("ok\n");
    } else if (command == "lat") {
      std::printf("%s\n", percentile_line().c_str());
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  // Skipping static destructors matters too: a detached thread may still be using `latencies`.
  std::_Exit(0);  // the event loops never return; nothing to tear down
}

}  // namespace bench
