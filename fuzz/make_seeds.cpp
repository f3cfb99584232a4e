// Writes the fuzz targets' seed corpora from the feed encoder:
//   fuzz_make_seeds <corpus directory>
// One file a seed under <dir>/sh_packet, <dir>/sz_packet,
// <dir>/datagram_sequence, <dir>/capture_reader and <dir>/counters_file. The packet seeds' clock
// records carry the date and a time before the fixed clock the packet fuzzers decode against.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "feed_encoder.h"
#include "hostile_config.h"
#include "wj2rv_stats.h"
#ifdef WJ_CAPTURE_SEEDS
#include "capture_bytes.h"
#include "feed/pcap_file.h"
#endif

namespace {

using namespace wj::feed;
using wj::decode::Market;
namespace fs = std::filesystem;

// The packet fuzzers decode at fixed_now, 20260102 10:00:00. check_record traps on a delivered
// record of another date or more than 3600 s ahead, so both constants must move together with
// fixed_now. 93000 is 09:30:00, half an hour before it.
constexpr std::int32_t seed_date = 20260102;
constexpr std::uint32_t seed_time = 93000;

// The directory is made on demand. The stream is a temporary, so the file is closed before this
// returns. A second seed of the same name in one directory would replace the first.
void write(const fs::path& dir, const std::string& name, const std::vector<char>& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Prices rise by 10 and quantities by 1 a level: ladder(10340) starts {10340, 100}, {10350, 101},
// {10360, 102}, so no two levels of a side are alike.
Side ladder(std::uint32_t price) {
  Side side{};
  for (std::size_t i = 0; i < side.size(); ++i)
    side[i] = {price + 10 * static_cast<std::uint32_t>(i), 100 + static_cast<std::int64_t>(i)};
  return side;
}

ShSummary sh_summary() {
  return {0, make_code("600000"), 10010, 10230, 10510, 10350, 1.5e6f, 123456};
}
ShType8 sh_type8() { return {make_code("600001"), 20500, 100, 30, 50}; }
ShBook sh_book() {
  ShBook b;
  b.code = make_code("600002");
  b.px1 = 10350, b.px2 = 10230, b.px3 = 10510, b.px4 = 10010;
  b.total1 = 2.5e6f, b.total2 = 987654321, b.count_field = 42, b.scaled = 7;
  b.side1 = ladder(10340), b.side2 = ladder(10350);
  return b;
}
SzSummary sz_summary() {
  SzSummary s;
  s.code = make_code("000001");
  s.px1 = 12340, s.px2 = 12100, s.px3 = 12600, s.px4 = 11900, s.total1 = 5.5e7, s.total2 = 4242;
  return s;
}
SzBook sz_book() {
  SzBook b;
  b.code = make_code("000002");
  b.px1 = 12340, b.px2 = 12100, b.px3 = 12600, b.px4 = 11900;
  // count_field is negative here, against 42 in sh_book(), so the book seeds cover both signs.
  b.total1 = 5.5e7, b.total2 = 4242, b.count_field = -3, b.scaled = 99;
  b.side1 = ladder(12330), b.side2 = ladder(12340);
  return b;
}

// The calls chain on a temporary builder; its contents are moved into the result before it is
// destroyed at the end of the statement. Without this clock record a packet would carry no market
// date or time.
PacketBuilder with_clock(Market m) {
  return std::move(PacketBuilder().header().clock(m, seed_date, seed_time));
}

void sh_seeds(const fs::path& dir) {
  write(dir, "summary", with_clock(Market::sh).record(sh_summary()).bytes());
  write(dir, "book", with_clock(Market::sh).record(sh_book()).bytes());
  write(dir, "type8", with_clock(Market::sh).record(sh_type8()).bytes());
  PacketBuilder all = with_clock(Market::sh);
  // 9 is left out because it is Shanghai's clock type, already written by with_clock().
  for (char t : {'0', '3', '4', '5', '6', '7'}) all.skipped(Market::sh, t, 0x55);
  all.record(sh_summary()).record(sh_book()).record(sh_type8());
  write(dir, "every_type", all.bytes());
  PacketBuilder full = with_clock(Market::sh);
  // One delivery may hold at most 200 records (see check_delivery), so 250 records in one packet
  // cannot go out in a single batch.
  for (int i = 0; i < 250; ++i) full.record(sh_type8());
  write(dir, "more_than_a_batch", full.bytes());
  // Apart from the header byte this is the good book packet, so nothing else in it is a cause for
  // refusing it.
  write(dir, "bad_header",
        PacketBuilder()
            .header('X')
            .clock(Market::sh, seed_date, seed_time)
            .record(sh_book())
            .bytes());
  // A letter, a byte that is negative where char is signed, and zero. The loop builds each as a
  // string of length 1, so that the zero byte is kept.
  for (const auto& [name, byte] :
       {std::pair{"bad_type_A", 'A'}, {"bad_type_80", '\x80'}, {"bad_type_00", '\0'}}) {
    write(dir, name,
          with_clock(Market::sh)
              .record(sh_summary())
              .record(sh_type8())
              .raw(std::string(1, byte))
              .record(sh_book())
              .bytes());
  }
  // The book comes last, so the 150 bytes dropped are its end. This needs a book encoded in more
  // than 150 bytes; with a shorter one the cut would reach the summary before it.
  std::vector<char> cut = with_clock(Market::sh).record(sh_summary()).record(sh_book()).bytes();
  cut.resize(cut.size() - 150);
  write(dir, "cut_book", cut);
  // Times are HHMMSS numbers, so subtracting 100 steps back one minute: 93000 becomes 92900, or
  // 09:29:00. That holds only while seed_time's minutes are not 00: 100000 would give 99900, which
  // is no time of day.
  write(dir, "clock_backwards",
        with_clock(Market::sh)
            .record(sh_book())
            .clock(Market::sh, seed_date, seed_time - 100)
            .record(sh_book())
            .bytes());
  // The date becomes 20260103, a day after fixed_now. The book must not be delivered, as
  // check_record traps on any other date. Adding 1 to a YYYYMMDD number works only before the last
  // day of a month.
  write(dir, "other_day",
        PacketBuilder()
            .header()
            .clock(Market::sh, seed_date + 1, seed_time)
            .record(sh_book())
            .bytes());
  write(dir, "header_only", PacketBuilder().header().bytes());
}

void sz_seeds(const fs::path& dir) {
  write(dir, "summary", with_clock(Market::sz).record(sz_summary()).bytes());
  write(dir, "book", with_clock(Market::sz).record(sz_book()).bytes());
  PacketBuilder all = with_clock(Market::sz);
  // 6 is left out here: it is Shenzhen's clock type, as 9 is Shanghai's.
  for (char t : {'0', '3', '4', '5', '7', '8'}) all.skipped(Market::sz, t, 0x55);
  all.record(sz_summary()).record(sz_book());
  write(dir, "every_type", all.bytes());
  PacketBuilder full = with_clock(Market::sz);
  for (int i = 0; i < 210; ++i) full.record(sz_summary());
  write(dir, "more_than_a_batch", full.bytes());
  write(dir, "bad_header",
        PacketBuilder()
            .header('X')
            .clock(Market::sz, seed_date, seed_time)
            .record(sz_book())
            .bytes());
  // 9 is the clock's type in the Shanghai feed, sent here in a Shenzhen packet with a good record
  // on either side.
  write(dir, "bad_type_9",
        with_clock(Market::sz).record(sz_summary()).raw("9").record(sz_book()).bytes());
  // The zero byte is the packet's last. It is built with an explicit length, since a "\0" literal
  // would convert to an empty string.
  write(dir, "bad_type_00",
        with_clock(Market::sz).record(sz_summary()).raw(std::string(1, '\0')).bytes());
  std::vector<char> cut = with_clock(Market::sz).record(sz_book()).bytes();
  cut.resize(cut.size() - 20);
  write(dir, "cut_book", cut);
  write(dir, "clock_backwards",
        with_clock(Market::sz)
            .record(sz_book())
            .clock(Market::sz, seed_date, seed_time - 100)
            .record(sz_book())
            .bytes());
}

// A datagram_sequence chunk: control byte (bit 0: SZ, bit 1: insert the
// present clock after the header, `route`: bits 2 to 4, how it reaches the
// receiver), 2-byte length, payload.
constexpr unsigned through_socket = 4, first_read = 8, failed_read = 16;
// The length field has 16 bits, so a payload must stay below 65536 bytes or the chunks after it
// are misread. A payload of 4500 bytes (0x1194) is written as 0x94, 0x11.
void chunk(std::vector<char>& out, bool sz, bool stamp, const std::vector<char>& payload,
           unsigned route = 0) {
  // An SZ chunk, stamped and sent as a failed read, gets 1 | 2 | 16 = 19.
  out.push_back(static_cast<char>((sz ? 1 : 0) | (stamp ? 2 : 0) | route));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
}

// These packets hold no clock record of their own: the target compares with the present time, so a
// date fixed here would go out of date. It inserts a fresh clock where the stamp bit is set.
void sequence_seeds(const fs::path& dir) {
  std::vector<char> both;
  chunk(both, false, true, PacketBuilder().header().record(sh_book()).record(sh_type8()).bytes());
  chunk(both, true, true, PacketBuilder().header().record(sz_book()).record(sz_summary()).bytes());
  // Without a stamp, this summary depends on the Shanghai clock that the first chunk left in the
  // process-wide market state.
  chunk(both, false, false, PacketBuilder().header().record(sh_summary()).bytes());
  write(dir, "both_markets", both);

  std::vector<char> faults;
  // An empty payload reaches the receiver as a null pointer with size 0.
  chunk(faults, true, false, {});
  chunk(faults, false, false, PacketBuilder().header('X').bytes());
  // Records are added until the packet has at least 4500 bytes. It should stay under 9000, where
  // datagram_sequence cuts a chunk's payload.
  PacketBuilder big = PacketBuilder().header();
  while (big.size() < 4500) big.record(sh_book());
  chunk(faults, false, true, big.bytes());
  chunk(faults, true, true, PacketBuilder().header().record(sz_book()).raw("9").bytes());
  write(dir, "faults", faults);

  std::vector<char> routes;
  chunk(routes, false, true, PacketBuilder().header().record(sh_book()).bytes(), through_socket);
  chunk(routes, true, true, PacketBuilder().header().record(sz_summary()).bytes(), through_socket);
  chunk(routes, false, true, big.bytes(), through_socket);
  chunk(routes, true, false, {}, through_socket);
  // The same large packet is sent through the socket, then handed over directly with the first
  // read's limit; in the faults seed it has the later reads' limit.
  chunk(routes, false, true, big.bytes(), first_read);
  // The read is marked as failed although it still carries a good packet. Bits 3 and 4 count only
  // on the direct route, so they are not combined with through_socket.
  chunk(routes, true, true, PacketBuilder().header().record(sz_book()).bytes(), failed_read);
  write(dir, "routes", routes);
}

#ifdef WJ_CAPTURE_SEEDS
// Captures of every link type the reader takes, with feed datagrams and the
// frames it passes over, in pcap and pcapng.
void capture_seeds(const fs::path& dir) {
  using wj::test::CapturedFrame;
  const auto to_string = [](const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  // The frame starts with a 14-byte Ethernet header. Dropping it leaves the bare IP packet, which
  // can then follow any link type's header.
  const auto ip_packet = [](const std::string& payload, std::uint16_t port) {
    return wj::tools::build_udp_frame({0x7f000001, 40000}, {0x7f000001, port}, payload, 7)
        .substr(14);
  };
  const std::string sh =
      to_string(with_clock(Market::sh).record(sh_book()).record(sh_type8()).bytes());
  const std::string sz = to_string(with_clock(Market::sz).record(sz_summary()).bytes());
  // Twelve zero address bytes, then EtherType 0x0800 for IPv4. The explicit length keeps the
  // literal's zero byte.
  const std::string ethernet = std::string(12, '\0') + std::string("\x08\x00", 2);
  // An 802.1Q tag (0x8100, VLAN 5) comes before the IPv4 EtherType and moves the IP packet 4 bytes
  // further on.
  const std::string vlan = std::string(12, '\0') + std::string("\x81\x00\x00\x05\x08\x00", 6);
  std::string fragment = ip_packet(sh, 10004);
  // Byte 6 of an IPv4 header holds the flags; 0x20 is "more fragments", with offset 0, so this is
  // a first fragment.
  fragment[6] = 0x20;
  std::string tcp = ip_packet(sh, 10004);
  // Byte 9 is the IPv4 protocol: 6 is TCP, over what is otherwise the same packet.
  tcp[9] = 6;
  // The IP and UDP lengths still describe the full packet, though only 60 bytes of it were
  // captured.
  const std::string cut = ip_packet(sh, 10004).substr(0, 60);
  // The last three frames are an IPv6 EtherType over an IPv4 packet, a frame of one byte, shorter
  // than its link header, and a good packet with 6 padding bytes that belong to the frame and not
  // to the datagram.
  const std::vector<CapturedFrame> ethernet_frames = {
      {ethernet + ip_packet(sh, 10004), 1767315000},
      {vlan + ip_packet(sz, 10003), 1767315001},
      {ethernet + fragment, 1767315002},
      {ethernet + tcp, 1767315002},
      {ethernet + cut, 1767315003},
      {std::string(12, '\0') + std::string("\x86\xdd", 2) + ip_packet(sz, 10003), 1767315003},
      {"\x01", 1767315004},
      {ethernet + ip_packet(sz, 10003) + std::string(6, '\0'), 1767315005}};
  const auto write_string = [&dir](const std::string& name, const std::string& bytes) {
    write(dir, name, std::vector<char>(bytes.begin(), bytes.end()));
  };
  write_string("ethernet.pcap", wj::test::pcap_file(wj::test::link_en10mb, ethernet_frames));
  // Each header announces IPv4 in its own place: SLL in the last 2 of 16 bytes, SLL2 in the first
  // 2 of 20, null and loop as address family 2, in little-endian and big-endian order. Raw has no
  // header.
  const struct {
    const char* name;
    std::uint32_t link;
    std::string header;
  } links[] = {{"sll.pcap", wj::test::link_sll, std::string(14, '\0') + "\x08" + '\0'},
               {"sll2.pcap", wj::test::link_sll2, "\x08" + std::string(19, '\0')},
               {"raw.pcap", wj::test::link_raw, ""},
               {"null.pcap", wj::test::link_null, wj::test::le32(2)},
               {"loop.pcap", wj::test::link_loop, std::string("\x00\x00\x00\x02", 4)}};
  for (const auto& link : links) {
    // The middle frame holds just the first byte of the link header; for raw, whose header is
    // empty, it is a frame of no bytes.
    write_string(link.name,
                 wj::test::pcap_file(link.link, {{link.header + ip_packet(sh, 10004), 1},
                                                 {link.header.substr(0, 1), 2},
                                                 {link.header + ip_packet(sz, 10003), 3}}));
  }
  // The first stamp is the Ethernet frames' 1767315000 s in microseconds. 1 << 63 is one more than
  // a signed 64-bit integer can hold.
  write_string("stamps.pcapng",
               wj::test::pcapng_file(wj::test::link_en10mb,
                                     {{ethernet + ip_packet(sh, 10004), 1767315000000000},
                                      {ethernet + ip_packet(sh, 10004), 1ull << 63},
                                      {ethernet + ip_packet(sz, 10003), 253402214399000000}}));
  const std::string whole = wj::test::pcap_file(wj::test::link_en10mb, ethernet_frames);
  // The last frame is longer than 30 bytes, so the file ends inside its data.
  write_string("cut_file.pcap", whole.substr(0, whole.size() - 30));
}
#endif

}  // namespace

// Counters files: a live one of each platform, and the hostile values a
// reader must take without overflow or raw output; the replay checks that
// each parses, but the files named refused_*, which the reader must refuse.
void counters_seeds(const fs::path& dir) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const auto file = [](const std::function<void(wj_stats_header&, wj_stats_market*)>& set) {
    std::vector<char> bytes(WJ_STATS_FILE_SIZE);
    wj_stats_header h{};
    h.magic = WJ_STATS_MAGIC;
    h.layout_version = WJ_STATS_LAYOUT_VERSION;
    h.header_size = sizeof h;
    h.file_size = WJ_STATS_FILE_SIZE;
    h.market_count = WJ_STATS_MARKETS;
    h.market_block_size = sizeof(wj_stats_market);
    h.buckets = WJ_STATS_BUCKETS;
    h.writer_platform = WJ_STATS_WRITER_LINUX;
    h.pid = 1;
    std::strcpy(h.library_version, "0.1.0");
    h.start_ns = 1'767'225'600'000'000'000;
    h.heartbeat_ns = h.start_ns + 1'000'000'000;
    wj_stats_config& c = h.config;
    c.ini_load = WJ_STATS_INI_READ;
    c.folder_from = WJ_STATS_FOLDER_VARIABLE;
    c.key_count = 18;
    c.keys_in_file = 0b1000'0001'1000'0011;  // the ports, WJ_UDP_LOG_MB, ..._GROUP_SH, ..._LOG_DIR
    c.keys_refused = 0b1000'0000;            // WJ_UDP_LOG_MB
    c.stats = 1;
    c.dump_mb = 16;
    c.dumps_mb = 256;
    c.log_mb = 1024;
    std::strcpy(c.ini_path, "/opt/host/zqtsvr.ini");
    std::strcpy(c.log_dir, "/var/log/host");
    std::strcpy(c.stats_dir, "/opt/host");
    std::strcpy(c.dump_dir, "/opt/host");
    c.ignored_lines = 5;
    std::strcpy(c.ignored[0], "WJ_UDP_PROT_SH: not a key the plug-in reads; ignored");
    std::strcpy(c.ignored[1], "WJ_UDP_RCVBUF: no digits; read as 0");
    std::strcpy(c.ignored[2], "WJ_UDP_STATS: repeated; only the first line of a key counts");
    std::strcpy(c.ignored[3], "(no name): not key=value; ignored");
    wj_stats_market m[WJ_STATS_MARKETS] = {};
    for (wj_stats_market& b : m) {
      b.open = 1;
      b.port = 10003;
      b.datagrams = 100;
      b.market_date = 20260102;
      b.market_time = 93000;
      b.last_datagram_ns = h.heartbeat_ns;
      b.callback_ns.count = 3;
      b.callback_ns.buckets[10] = 3;
      b.callback_ns.max_ns = 1000;
      std::strcpy(b.group, "239.1.1.1");
      std::strcpy(b.last_dump, "wjudp-sh-20260102-093000-request.pcapng");
    }
    set(h, m);
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, m, sizeof m);
    return bytes;
  };
  write(dir, "live", file([](auto&, auto*) {}));
  write(dir, "windows", file([](auto& h, auto* m) {
          h.writer_platform = WJ_STATS_WRITER_WINDOWS;
          m[0].kernel_drops = m[1].kernel_drops = -1;
        }));
  write(dir, "heartbeat_min", file([](auto& h, auto*) { h.heartbeat_ns = min; }));
  write(dir, "heartbeat_max", file([](auto& h, auto*) { h.heartbeat_ns = max; }));
  write(dir, "times_min", file([](auto& h, auto* m) {
          h.start_ns = min;
          m[0].last_datagram_ns = min;
          m[1].last_datagram_ns = max;
          m[1].dump_retry_ns = min;
        }));
  write(dir, "escapes", file([](auto& h, auto* m) {
          std::memcpy(h.library_version, "\x1b]0;owned\x07\x1b[2J\x9b", 13);
          std::memset(m[0].group, '\x1b', sizeof m[0].group);  // no terminating zero
          std::memcpy(m[0].last_dump, "\r\n\x7f\xff", 4);
        }));
  write(dir, "extremes", file([](auto&, auto* m) {
          for (std::uint64_t& b : m[0].callback_ns.buckets) b = ~std::uint64_t{0};
          m[0].callback_ns.count = m[0].callback_ns.max_ns = ~std::uint64_t{0};
          m[0].kernel_drops = max;
          m[1].kernel_drops = min;
          m[0].log_lines_lost = ~std::uint64_t{0};
          m[0].clock_skew_s = min;
          m[1].market_date = min;
          m[1].market_time = max;
        }));
  write(dir, "receiver_ended", file([](auto& h, auto* m) {
          h.ended_ns = h.heartbeat_ns;
          h.ended_market = 2;
          h.ended_port = 10006;
          h.ended_error = 98;
          std::strcpy(h.ended_reason, "ACE_SOCK_Dgram::open: Address already in use");
          m[1].open = 0;
        }));
  write(dir, "ended_escapes", file([](auto& h, auto*) {
          h.ended_ns = max;
          h.ended_market = ~std::uint64_t{0};
          h.ended_port = ~std::uint64_t{0};
          h.ended_error = min;
          std::memset(h.ended_reason, '\x9b', sizeof h.ended_reason);  // no terminating zero
        }));
  write(dir, "no_ini", file([](auto& h, auto*) {
          h.config.ini_load = WJ_STATS_INI_MISSING;
          h.config.folder_from = WJ_STATS_FOLDER_HOST;
          h.config.keys_in_file = h.config.keys_refused = 0;
          h.config.ignored_lines = 0;
          std::memset(h.config.ignored, 0, sizeof h.config.ignored);
        }));
  write(dir, "config_escapes", file([](auto& h, auto*) {
          wj_stats_config& c = h.config;
          wj::test::make_config_numbers_hostile(c);
          // No terminating zero in any of them.
          for (char* field : {c.ini_path, c.log_dir, c.stats_dir, c.dump_dir})
            std::memset(field, '\x1b', WJ_STATS_PATH_TEXT);
          std::memset(c.ignored, '\x9b', sizeof c.ignored);
        }));
  std::vector<char> cut = file([](auto&, auto*) {});
  cut.resize(WJ_STATS_FILE_SIZE / 2);
  write(dir, "refused_cut", cut);
  write(dir, "refused_other_version", file([](auto& h, auto*) { h.layout_version = 3; }));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  sh_seeds(root / "sh_packet");
  sz_seeds(root / "sz_packet");
  sequence_seeds(root / "datagram_sequence");
  counters_seeds(root / "counters_file");
#ifdef WJ_CAPTURE_SEEDS
  capture_seeds(root / "capture_reader");
#endif
  return 0;
}
