// Fuzz target: a sequence of datagrams of both markets through the whole
// receive path, with both markets' receivers built and opened as the
// plug-in's receiver thread builds them (wj::MarketReceivers: counters and
// heartbeat, a small flight recorder and its tick, the process's Proactor),
// the process-wide market states (so the market clocks carry over from
// datagram to datagram and input to input), and a callback per market that
// checks every delivery. The counters must account for every completion.
//
// Input: chunks of [control byte][length, 2 bytes little-endian][payload].
// Control bit 0 picks the market (0 SH, 1 SZ). With bit 1 set and a payload of
// at least the 9-byte header, a clock record of the present local date and
// time is put right after the header, so that records can pass the time test.
// Bit 2 sends the datagram through the market's socket and the Proactor;
// without it the datagram goes straight into the receiver's receive_datagram,
// as a completed read of the first read's limit when bit 3 is set, else of
// every later read's, and as a failed read when bit 4 is set.
#include <ace/INET_Addr.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "decode/load_le.h"
#include "fuzz_common.h"
#include "plugin_entry.h"
#include "receive/plugin_proactor.h"
#include "stats/stats_file.h"

namespace {

using wj::receive::WJ_UDP_Handler;

wj::decode::SysClock local_clock() {
  return wj::decode::make_sys_clock(wj::platform::local_time());
}

void check_delivery(const ExtHqRecord* records, int count, int record_size, char exchange_letter) {
  // The receiver read its clock a moment ago; allow for a second boundary.
  wj::decode::SysClock now = local_clock();
  if (count >= 1 && records != nullptr && records[0].hq_date != now.date)
    now.date = records[0].hq_date;
  wj::fuzz::check_delivery(records, count, record_size, exchange_letter, now);
}
void check_sh(const ExtHqRecord* records, int count, int size) {
  check_delivery(records, count, size, 'H');
}
void check_sz(const ExtHqRecord* records, int count, int size) {
  check_delivery(records, count, size, 'Z');
}

// A port nobody on this host has bound at the moment of asking.
std::int32_t free_port() {
  ACE_SOCK_Dgram probe;
  ACE_INET_Addr bound;
  if (probe.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")) != 0 || probe.get_local_addr(bound) != 0)
    wj::fuzz::fail();
  const std::int32_t port = bound.get_port_number();
  probe.close();
  return port;
}

// A host directory of the fuzzer's own, for the counters file.
std::string temp_host_dir() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("datagram_sequence." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

struct Receivers {
  Receivers() {
    wj::ReceiverConfig config;
    config.sh_port = free_port();
    config.sz_port = free_port();
    config.recorder_ring = 16;
    if (markets.open(config) != 0) wj::fuzz::fail();
    // Gone once the counters are mapped: log texts and dumps then find no
    // file to fill.
    std::filesystem::remove_all(host_dir);
    counters = markets.counters();
    if (counters == nullptr) wj::fuzz::fail();
    if (sender.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")) != 0) wj::fuzz::fail();
  }

  // Every record of a delivery must be of the market its flag names, with
  // that market's exchange letters.
  static void route_by_market(const ExtHqRecord* records, int count, int size) {
    if (count >= 1 && records != nullptr && records[0].market_flag == 1) {
      check_sz(records, count, size);
    } else {
      check_sh(records, count, size);
    }
  }

  // The plug-in's own Proactor, as its receiver thread has it.
  static ACE_Proactor& proactor() {
    ACE_Proactor* made = wj::receive::plugin_proactor();
    if (made == nullptr) wj::fuzz::fail();
    return *made;
  }

  std::string host_dir;
  wj::MarketReceivers markets{proactor(), &route_by_market, (host_dir = temp_host_dir()).c_str()};
  ACE_SOCK_Dgram sender;
  wj::stats::StatsFile* counters = nullptr;
  std::uint64_t sent = 0;
};

// Every completion is a datagram, an empty one or a failed read.
std::uint64_t completions_counted(wj::stats::StatsFile& file) {
  std::uint64_t n = 0;
  for (wj::decode::Market m : {wj::decode::Market::sh, wj::decode::Market::sz}) {
    const wj_stats_market& b = file.market(m);
    n += b.datagrams + b.empty + b.failed_reads;
  }
  return n;
}

// Through the socket: each datagram sent is exactly one completion. The
// Proactor also dispatches the heartbeat's and the recorder tick's timers:
// events are handled until the datagram's completion is counted.
void send_through_socket(Receivers& r, WJ_UDP_Handler& receiver, const std::string& datagram) {
  const ACE_INET_Addr to(receiver.local_port(), "127.0.0.1");
  if (r.sender.send(datagram.data(), datagram.size(), to) != static_cast<ssize_t>(datagram.size()))
    wj::fuzz::fail();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (completions_counted(*r.counters) == r.sent) {
    if (std::chrono::steady_clock::now() > deadline) wj::fuzz::fail();  // a datagram lost
    ACE_Time_Value wait(0, 100 * 1000);
    Receivers::proactor().handle_events(wait);
  }
}

// Straight into the receiver, as a completed read from the sender's address.
void hand_to_receiver(WJ_UDP_Handler& receiver, const std::string& datagram, std::uint8_t control) {
  wj::receive::CompletedRead read;
  read.bytes = datagram.empty() ? nullptr : datagram.data();
  read.size = datagram.size();
  read.success = (control & 16) == 0;
  read.read_limit =
      (control & 8) != 0 ? WJ_UDP_Handler::first_read_size : WJ_UDP_Handler::next_read_size;
  read.info.source_known = true;
  read.info.source_ip = 0x7F000001;
  read.info.source_port = 40000;
  receiver.receive_datagram(read, local_clock());
}

std::string clock_record(char type) {
  const wj::decode::SysClock now = local_clock();
  std::string record(10, '\0');
  record[0] = type;
  const std::uint32_t date = static_cast<std::uint32_t>(now.date);
  const std::uint32_t time = static_cast<std::uint32_t>(now.hhmmss);
  for (int i = 0; i < 4; ++i) {
    record[1 + i] = static_cast<char>(date >> (8 * i));
    record[5 + i] = static_cast<char>(time >> (8 * i));
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receivers receivers;
  const auto input = wj::fuzz::exact_copy(data, size);
  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t control = static_cast<std::uint8_t>(input[at]);
    std::size_t length = wj::decode::load_le<std::uint16_t>(input.get() + at + 1);
    at += 3;
    if (length > size - at) length = size - at;
    if (length > 9000) length = 9000;  // past every read block; keeps the run quick
    std::string datagram(input.get() + at, length);
    at += length;
    const bool to_sz = (control & 1) != 0;
    if ((control & 2) != 0 && datagram.size() >= 9)
      datagram.insert(9, clock_record(to_sz ? '6' : '9'));
    WJ_UDP_Handler& receiver = to_sz ? receivers.markets.sz() : receivers.markets.sh();
    if ((control & 4) != 0) {
      send_through_socket(receivers, receiver, datagram);
    } else {
      hand_to_receiver(receiver, datagram, control);
    }
    if (completions_counted(*receivers.counters) != ++receivers.sent) wj::fuzz::fail();
  }
  return 0;
}
