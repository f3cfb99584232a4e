// The capture reader on frames that carry no datagram it can take: a frame
// cut anywhere inside its link-layer header counts as short (a whole header
// of another payload as not_ipv4), and a time stamp the local clock cannot
// hold (years 1 to 9999) as bad_time, in pcap and pcapng files alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "capture_bytes.h"
#include "feed/pcap_file.h"
#include "host_process.h"

namespace {

using wj::test::CapturedFrame;
using wj::tools::CaptureCounts;
using wj::tools::CapturedDatagram;
using wj::tools::PcapReader;

// The IPv4 packet of a frame the writer builds.
std::string ip_packet(const std::string& payload) {
  return wj::tools::build_udp_frame({0x7f000001, 40000}, {0x7f000001, 10004}, payload, 7)
      .substr(14);
}

// Reads `file` whole; returns the payloads read and the counts.
struct ReadResult {
  std::vector<std::string> payloads;
  std::vector<std::int64_t> seconds;
  CaptureCounts counts;
  std::string error;
};

ReadResult read_capture(const std::string& file) {
  wj::test::TempDir dir;
  const std::string path = (dir.path() / "c.cap").string();
  wj::test::write_file(path, file);
  ReadResult result;
  PcapReader reader;
  if (!reader.open(path, result.error)) return result;
  CapturedDatagram d;
  while (reader.next(d)) {
    result.payloads.emplace_back(d.payload.data(), d.payload.size());
    result.seconds.push_back(d.seconds);
  }
  result.counts = reader.counts();
  result.error = reader.error();
  return result;
}

struct LinkHeader {
  const char* name;
  std::uint32_t link_type;
  std::string header;  // before the IPv4 packet
};

void PrintTo(const LinkHeader& h, std::ostream* out) { *out << h.name; }

class CutLinkHeader : public ::testing::TestWithParam<LinkHeader> {};

// Every cut inside the header is short; the whole header of an IPv4 packet
// reads, and one announcing another payload is not_ipv4.
TEST_P(CutLinkHeader, EveryCutIsShort) {
  const LinkHeader& h = GetParam();
  const std::string frame = h.header + ip_packet("payload");
  std::vector<CapturedFrame> frames;
  for (std::size_t size = 0; size < h.header.size(); ++size) {
    frames.push_back({frame.substr(0, size), 100});
  }
  frames.push_back({frame, 100});
  const ReadResult r = read_capture(wj::test::pcap_file(h.link_type, frames));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.counts.frames, h.header.size() + 1);
  EXPECT_EQ(r.counts.short_frames, h.header.size());
  EXPECT_EQ(r.counts.not_ipv4, 0u);
  EXPECT_EQ(r.payloads, std::vector<std::string>{"payload"});
}

const std::string ethernet = std::string(12, '\0') + std::string("\x08\x00", 2);
const std::string vlan_tags =
    std::string(12, '\0') + std::string("\x88\xa8\x00\x05\x81\x00\x00\x06\x08\x00", 10);

INSTANTIATE_TEST_SUITE_P(
    All, CutLinkHeader,
    ::testing::Values(
        LinkHeader{"Ethernet", wj::test::link_en10mb, ethernet},
        LinkHeader{"EthernetTwoTags", wj::test::link_en10mb, vlan_tags},
        LinkHeader{"LinuxSll", wj::test::link_sll, std::string(14, '\0') + "\x08" + '\0'},
        LinkHeader{"LinuxSll2", wj::test::link_sll2, "\x08" + std::string(19, '\0')},
        LinkHeader{"RawIp", wj::test::link_raw, ""},
        LinkHeader{"BsdNull", wj::test::link_null, wj::test::le32(2)},
        LinkHeader{"BsdLoop", wj::test::link_loop, std::string("\x00\x00\x00\x02", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureReader, EmptyRawFrameIsShortAndAnotherVersionIsNotIpv4) {
  std::string ipv6 = ip_packet("x");
  ipv6[0] = 0x60;
  const ReadResult r = read_capture(wj::test::pcap_file(wj::test::link_raw, {{"", 1}, {ipv6, 1}}));
  EXPECT_EQ(r.counts.short_frames, 1u);
  EXPECT_EQ(r.counts.not_ipv4, 1u);
  EXPECT_TRUE(r.payloads.empty());
}

TEST(CaptureReader, EthernetOfAnotherTypeAfterItsTagsIsNotIpv4) {
  std::string frame = vlan_tags + ip_packet("x");
  frame[20] = '\x86', frame[21] = '\xdd';
  const ReadResult r = read_capture(wj::test::pcap_file(wj::test::link_en10mb, {{frame, 1}}));
  EXPECT_EQ(r.counts.not_ipv4, 1u);
  EXPECT_EQ(r.counts.short_frames, 0u);
}

struct StampCase {
  const char* name;
  std::uint64_t microseconds;
  bool read;
};

void PrintTo(const StampCase& c, std::ostream* out) { *out << c.name; }

class PcapngStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(PcapngStamps, StampsTheClockCannotHoldAreBadTime) {
  const StampCase& c = GetParam();
  const ReadResult r = read_capture(wj::test::pcapng_file(
      wj::test::link_en10mb, {{ethernet + ip_packet("a"), c.microseconds},
                              {ethernet + ip_packet("b"), 1700000000000000}}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.counts.frames, 2u);
  EXPECT_EQ(r.counts.bad_time, c.read ? 0u : 1u);
  EXPECT_EQ(r.counts.udp, c.read ? 2u : 1u);
  ASSERT_EQ(r.payloads.size(), c.read ? 2u : 1u);
  EXPECT_EQ(r.payloads.back(), "b");
  if (c.read) {
    EXPECT_EQ(r.seconds.front(), static_cast<std::int64_t>(c.microseconds / 1000000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PcapngStamps,
    ::testing::Values(StampCase{"Epoch", 0, true},
                      // 9999-12-30 23:59:59 UTC: the last second read.
                      StampCase{"LastReadSecond", 253402214399ull * 1000000, true},
                      StampCase{"LastDayOfYear9999", 253402214400ull * 1000000, false},
                      StampCase{"TwoToThe63", 1ull << 63, false},
                      StampCase{"AllBits", ~0ull, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
