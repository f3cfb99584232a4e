// The capture reader and the frame builder: UDP payloads come out of each
// link type a capture commonly has; frames that carry no datagram it can
// take are counted: a frame cut anywhere inside its link-layer header as
// short (a whole header of another payload as not_ipv4), a time stamp the
// local clock cannot hold (years 1 to 9999) as bad_time, in pcap and pcapng
// files alike; and the frames the writer builds have correct lengths and
// checksums.
#include "feed/pcap_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "capture_bytes.h"
#include "host_process.h"

namespace {

using wj::test::CapturedFrame;
using wj::test::link_en10mb;
using wj::test::link_loop;
using wj::test::link_null;
using wj::test::link_raw;
using wj::test::link_sll;
using wj::test::link_sll2;
using wj::tools::build_udp_frame;
using wj::tools::CaptureCounts;
using wj::tools::CapturedDatagram;
using wj::tools::frame_header_size;
using wj::tools::PcapReader;
using wj::tools::PcapWriter;

std::uint16_t be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

// The IPv4 packet of a frame built by build_udp_frame.
std::string ip_packet(const std::string& payload, std::uint16_t to_port = 10004) {
  // The first 14 bytes are the Ethernet header; what is left starts at the IPv4 header, so offsets
  // 6 and 9 in it are the flags and the protocol.
  return build_udp_frame({0x7f000001, 40000}, {0x7f000001, to_port}, payload, 7).substr(14);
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
  std::string header;  // put before the IPv4 packet
};

void PrintTo(const LinkHeader& h, std::ostream* out) { *out << h.name; }

class LinkTypes : public ::testing::TestWithParam<LinkHeader> {};

TEST_P(LinkTypes, UdpPayloadPortsAndTimeComeOut) {
  wj::test::TempDir dir;
  const std::string path = (dir.path() / "c.pcap").string();
  const std::string payload = "#\x01\x02\x03 feed bytes";
  wj::test::write_file(path, wj::test::pcap_file(GetParam().link_type,
                                                 {{GetParam().header + ip_packet(payload), 1}}));
  PcapReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, error)) << error;
  CapturedDatagram d;
  ASSERT_TRUE(reader.next(d)) << reader.error();
  EXPECT_EQ(std::string(d.payload.data(), d.payload.size()), payload);
  EXPECT_EQ(d.from.port, 40000);
  EXPECT_EQ(d.to.port, 10004);
  EXPECT_EQ(d.to.address, 0x7f000001u);
  EXPECT_EQ(d.seconds, 1);
  EXPECT_EQ(d.microseconds, 1);
  EXPECT_FALSE(reader.next(d));
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(reader.counts().udp, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    All, LinkTypes,
    ::testing::Values(
        LinkHeader{"Ethernet", link_en10mb, std::string(12, '\0') + std::string("\x08\x00", 2)},
        LinkHeader{"EthernetVlan", link_en10mb,
                   std::string(12, '\0') + std::string("\x81\x00\x00\x05\x08\x00", 6)},
        LinkHeader{"LinuxSll", link_sll, std::string(14, '\0') + std::string("\x08\x00", 2)},
        LinkHeader{"LinuxSll2", link_sll2, std::string("\x08\x00", 2) + std::string(18, '\0')},
        LinkHeader{"RawIp", link_raw, ""}, LinkHeader{"BsdNull", link_null, wj::test::le32(2)},
        LinkHeader{"BsdLoop", link_loop, std::string("\x00\x00\x00\x02", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcapReader, FramesWithoutAWholeUnfragmentedUdpDatagramAreCountedAndSkipped) {
  const std::string good = ip_packet("payload");
  std::string fragment = good;
  fragment[6] = 0x20;  // more fragments
  std::string tcp = good;
  tcp[9] = 6;
  std::string cut = good.substr(0, good.size() - 3);
  const std::string eth = std::string(12, '\0') + std::string("\x08\x00", 2);
  const std::string eth_ipv6 = std::string(12, '\0') + std::string("\x86\xdd", 2);
  // Ethernet pads a short frame: the IP length, not the frame, bounds the datagram.
  const std::string padded = eth + good + std::string(6, '\0');

  wj::test::TempDir dir;
  const std::string path = (dir.path() / "c.pcap").string();
  wj::test::write_file(path, wj::test::pcap_file(link_en10mb, {{eth + fragment, 1},
                                                               {eth + tcp, 2},
                                                               {eth + cut, 3},
                                                               {eth_ipv6 + good, 4},
                                                               {padded, 5},
                                                               {"\x01", 6}}));
  PcapReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, error)) << error;
  CapturedDatagram d;
  ASSERT_TRUE(reader.next(d));
  EXPECT_EQ(std::string(d.payload.data(), d.payload.size()), "payload");
  EXPECT_FALSE(reader.next(d));
  const auto& c = reader.counts();
  EXPECT_EQ(c.frames, 6u);
  EXPECT_EQ(c.udp, 1u);
  EXPECT_EQ(c.fragments, 1u);
  EXPECT_EQ(c.not_udp, 1u);
  // The 1-byte frame is cut inside its Ethernet header: short, not not_ipv4.
  EXPECT_EQ(c.short_frames, 2u);
  EXPECT_EQ(c.not_ipv4, 1u);
}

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
    ::testing::Values(LinkHeader{"Ethernet", link_en10mb, ethernet},
                      LinkHeader{"EthernetTwoTags", link_en10mb, vlan_tags},
                      LinkHeader{"LinuxSll", link_sll, std::string(14, '\0') + "\x08" + '\0'},
                      LinkHeader{"LinuxSll2", link_sll2, "\x08" + std::string(19, '\0')},
                      LinkHeader{"RawIp", link_raw, ""},
                      LinkHeader{"BsdNull", link_null, wj::test::le32(2)},
                      LinkHeader{"BsdLoop", link_loop, std::string("\x00\x00\x00\x02", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureReader, EmptyRawFrameIsShortAndAnotherVersionIsNotIpv4) {
  std::string ipv6 = ip_packet("x");
  ipv6[0] = 0x60;
  const ReadResult r = read_capture(wj::test::pcap_file(link_raw, {{"", 1}, {ipv6, 1}}));
  EXPECT_EQ(r.counts.short_frames, 1u);
  EXPECT_EQ(r.counts.not_ipv4, 1u);
  EXPECT_TRUE(r.payloads.empty());
}

TEST(CaptureReader, EthernetOfAnotherTypeAfterItsTagsIsNotIpv4) {
  std::string frame = vlan_tags + ip_packet("x");
  frame[20] = '\x86', frame[21] = '\xdd';
  const ReadResult r = read_capture(wj::test::pcap_file(link_en10mb, {{frame, 1}}));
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
  const ReadResult r = read_capture(
      wj::test::pcapng_file(link_en10mb, {{ethernet + ip_packet("a"), c.microseconds},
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

std::uint16_t ones_complement_sum(const std::string& bytes, std::size_t from, std::size_t n,
                                  std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; i += 2) {
    sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[from + i]) << 8);
    // An odd length counts its last byte as the high half of a word padded with zero, as the
    // Internet checksum asks; the 1-byte payload takes this path.
    if (i + 1 < n) sum += static_cast<unsigned char>(bytes[from + i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Summed over data that includes its own correct checksum, the result is 0xffff, which is what
  // the callers compare with.
  return static_cast<std::uint16_t>(sum);
}

TEST(UdpFrame, LengthsAndChecksumsAreThoseOfARealFrame) {
  // The sizes are an empty payload, an odd one, the largest that fits a 1500-byte IP packet (1500
  // - 28), and one beyond it that must still be one frame.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1472}, std::size_t{4000}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    const std::string frame = build_udp_frame({0x7f000001, 5555}, {0x0a000002, 10003}, payload, 9);
    ASSERT_EQ(frame.size(), frame_header_size + size);
    EXPECT_EQ(be16(frame, 12), 0x0800);
    EXPECT_EQ(be16(frame, 16), 20 + 8 + size) << "IP total length";
    EXPECT_EQ(ones_complement_sum(frame, 14, 20), 0xffff) << "IP header checksum";
    EXPECT_EQ(be16(frame, 38), 8 + size) << "UDP length";
    // The UDP checksum covers a pseudo-header: addresses, protocol, UDP length.
    const std::uint32_t pseudo = ones_complement_sum(frame, 26, 8) + 17 + 8 + size;
    EXPECT_EQ(ones_complement_sum(frame, 34, 8 + size, pseudo), 0xffff) << "UDP checksum";
  }
}

TEST(PcapWriter, WhatItWritesReadsBack) {
  wj::test::TempDir dir;
  const std::string path = (dir.path() / "w.pcap").string();
  PcapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path, error)) << error;
  writer.write({0x7f000001, 1234}, {0x7f000001, 10003}, std::string(4000, 'x'), 1700000000, 42);
  writer.write({0x7f000001, 1234}, {0x7f000001, 10004}, std::string("#"), 1700000001, 999999);
  // The file has to be closed before the reader opens it, or buffered records could be missing.
  ASSERT_TRUE(writer.close());

  PcapReader reader;
  ASSERT_TRUE(reader.open(path, error)) << error;
  CapturedDatagram d;
  ASSERT_TRUE(reader.next(d));
  EXPECT_EQ(d.payload.size(), 4000u);
  EXPECT_EQ(d.to.port, 10003);
  EXPECT_EQ(d.seconds, 1700000000);
  EXPECT_EQ(d.microseconds, 42);
  ASSERT_TRUE(reader.next(d));
  EXPECT_EQ(std::string(d.payload.data(), d.payload.size()), "#");
  // 999999 is the largest microsecond value there is, so it must not carry into the seconds.
  EXPECT_EQ(d.microseconds, 999999);
  EXPECT_FALSE(reader.next(d));
}

}  // namespace
