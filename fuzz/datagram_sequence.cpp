// Fuzz target: a sequence of datagrams of both markets through the whole
// receive path, as the plug-in runs it: real loopback sockets, the process's
// Proactor, one WJ_UDP_Handler per market, the process-wide market states
// (so the market clocks carry over from datagram to datagram and input to
// input), and a record sink per receiver that checks every delivery. The
// receivers count into a counters file, which must account for every
// completion.
//
// Input: chunks of [control byte][length, 2 bytes little-endian][payload].
// Control bit 0 picks the market (0 SH, 1 SZ). With bit 1 set and a payload of
// at least the 9-byte header, a clock record of the present local date and
// time is put right after the header, so that records can pass the time test.
#include <ace/INET_Addr.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "decode/load_le.h"
#include "fuzz_common.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/linux_proactor.h"
#include "stats/stats_file.h"

namespace {

wj::SysClock local_clock() { return wj::make_sys_clock(wj::platform::local_time()); }

// `exchange_letter` is the receiver's: 'H' or 'Z'.
void check_receiver_delivery(void* exchange_letter, const ExtHqRecord* records, int count,
                             int record_size) {
  // The receiver read its clock a moment ago; allow for a second boundary.
  wj::SysClock now = local_clock();
  if (count >= 1 && records != nullptr && records[0].hq_date != now.date)
    now.date = records[0].hq_date;
  wj::fuzz::check_delivery(records, count, record_size, *static_cast<const char*>(exchange_letter),
                           now);
}

struct Receivers {
  Receivers() {
    if (wj::install_linux_proactor() != 0) wj::fuzz::fail();
    // Wait until ACE's timer thread runs: the first timer it posts proves it.
    // A process that exits while that thread is still starting deadlocks in
    // ACE's exit-time teardown of the Proactor singleton.
    ACE_Handler waker;
    if (ACE_Proactor::instance()->schedule_timer(waker, nullptr, ACE_Time_Value::zero) == -1) {
      wj::fuzz::fail();
    }
    ACE_Time_Value wait(5);
    if (ACE_Proactor::instance()->handle_events(wait) != 1) wj::fuzz::fail();
    // Counters without a heartbeat, whose timer would take completions.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("datagram_sequence." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    counters = wj::stats::open_stats_file(dir.c_str());
    std::filesystem::remove_all(dir);  // the mapping stays
    if (counters == nullptr) wj::fuzz::fail();
    sh.counters().attach(counters, wj::Market::sh);
    sz.counters().attach(counters, wj::Market::sz);
    // No host directory: log texts are dropped rather than filling a file.
    if (sh.open_endpoint(ACE_INET_Addr(u_short{0}, "127.0.0.1")) != 0) wj::fuzz::fail();
    if (sz.open_endpoint(ACE_INET_Addr(u_short{0}, "127.0.0.1")) != 0) wj::fuzz::fail();
    if (sender.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")) != 0) wj::fuzz::fail();
  }

  char sh_letter = 'H';
  char sz_letter = 'Z';
  wj::WJ_UDP_Handler sh{wj::RecordSink{&check_receiver_delivery, &sh_letter}, "", wj::Market::sh};
  wj::WJ_UDP_Handler sz{wj::RecordSink{&check_receiver_delivery, &sz_letter}, "", wj::Market::sz};
  ACE_SOCK_Dgram sender;
  wj::stats::StatsFile* counters = nullptr;
  std::uint64_t sent = 0;
};

// Every completion is a datagram, an empty one or a failed read.
std::uint64_t completions_counted(wj::stats::StatsFile& file) {
  std::uint64_t n = 0;
  for (wj::Market m : {wj::Market::sh, wj::Market::sz}) {
    const wj_stats_market& b = file.market(m);
    n += b.datagrams + b.empty + b.failed_reads;
  }
  return n;
}

// Each datagram sent is exactly one completion: wait for it.
void deliver(Receivers& r, bool to_sz, const std::string& datagram) {
  const ACE_INET_Addr to(to_sz ? r.sz.local_port() : r.sh.local_port(), "127.0.0.1");
  if (r.sender.send(datagram.data(), datagram.size(), to) != static_cast<ssize_t>(datagram.size()))
    wj::fuzz::fail();
  ACE_Time_Value wait(5);
  if (ACE_Proactor::instance()->handle_events(wait) != 1) wj::fuzz::fail();  // a datagram lost
  if (completions_counted(*r.counters) != ++r.sent) wj::fuzz::fail();
}

std::string clock_record(char type) {
  const wj::SysClock now = local_clock();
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
    std::size_t length = wj::load_le<std::uint16_t>(input.get() + at + 1);
    at += 3;
    if (length > size - at) length = size - at;
    if (length > 9000) length = 9000;  // past every read block; keeps the run quick
    std::string datagram(input.get() + at, length);
    at += length;
    const bool to_sz = (control & 1) != 0;
    if ((control & 2) != 0 && datagram.size() >= 9)
      datagram.insert(9, clock_record(to_sz ? '6' : '9'));
    deliver(receivers, to_sz, datagram);
  }
  return 0;
}
