// The capture reader and the frame builder: UDP payloads come out of each
// link type a capture commonly has, frames that carry none are counted, and
// the frames the writer builds have correct lengths and checksums.
#include "feed/pcap_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using wj::tools::build_udp_frame;
using wj::tools::CapturedDatagram;
using wj::tools::frame_header_size;
using wj::tools::PcapReader;
using wj::tools::PcapWriter;
using wj::tools::UdpEndpoint;

// Captures are put together byte by byte or with the writer, saved in a temporary directory and
// read back through PcapReader. The handmade files start from build_udp_frame, whose Ethernet
// header is cut off so that other link headers can go in front of the same IPv4 packet. The reader
// is opened first, then next is called until it returns false, and only after that are its counts
// final. The builder's own frames are checked apart from the reader, by summing their bytes as a
// receiver would, so an error shared by builder and reader can't hide.
constexpr std::uint32_t link_en10mb = 1, link_null = 0, link_raw = 101, link_loop = 108,
                        link_sll = 113, link_sll2 = 276;

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Copying the integer's own bytes gives file order only on a little-endian host: 0xa1b2c3d4
  // becomes d4 c3 b2 a1, the mark of a microsecond pcap file in that order.
  std::memcpy(s.data(), &v, 4);  // the test host is little-endian, as the file says
  return s;
}

// A classic little-endian pcap file of `frames`, stamped 1.000001 s, 2.000002 s, ...
std::string pcap_file(std::uint32_t link_type, const std::vector<std::string>& frames) {
  // The version bytes 2.4 hold zeros, so the string needs its explicit length; without it the
  // literal would end at the first zero and shift every later field.
  std::string file = le32(0xa1b2c3d4) + std::string("\x02\x00\x04\x00", 4) + le32(0) + le32(0) +
                     le32(65535) + le32(link_type);
  std::uint32_t n = 0;
  for (const std::string& frame : frames) {
    ++n;
    const auto size = static_cast<std::uint32_t>(frame.size());
    // Each record header is seconds, microseconds, captured size and original size. Both sizes are
    // equal here, so a frame shortened by a test looks whole to the pcap layer and is found short
    // only by its IP length.
    file += le32(n) + le32(n) + le32(size) + le32(size) + frame;
  }
  return file;
}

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

struct LinkCase {
  const char* name;
  std::uint32_t link_type;
  // Raw IP leaves this empty. The literals that hold zero bytes are built with a length, or they
  // would be cut short.
  std::string link_header;  // put before the IPv4 packet
};

// googletest finds this by argument lookup and prints the case's name in a failure instead of the
// struct's bytes.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class LinkTypes : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTypes, UdpPayloadPortsAndTimeComeOut) {
  wj::test::TempDir dir;
  const std::string path = (dir.path() / "c.pcap").string();
  const std::string payload = "#\x01\x02\x03 feed bytes";
  wj::test::write_file(
      path, pcap_file(GetParam().link_type, {GetParam().link_header + ip_packet(payload)}));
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
  // False alone could mean the end or a failure; the empty error text is what tells a clean end
  // from a broken file.
  EXPECT_FALSE(reader.next(d));
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(reader.counts().udp, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    All, LinkTypes,
    ::testing::Values(
        LinkCase{"Ethernet", link_en10mb, std::string(12, '\0') + std::string("\x08\x00", 2)},
        LinkCase{"EthernetVlan", link_en10mb,
                 std::string(12, '\0') + std::string("\x81\x00\x00\x05\x08\x00", 6)},
        LinkCase{"LinuxSll", link_sll, std::string(14, '\0') + std::string("\x08\x00", 2)},
        LinkCase{"LinuxSll2", link_sll2, std::string("\x08\x00", 2) + std::string(18, '\0')},
        LinkCase{"RawIp", link_raw, ""}, LinkCase{"BsdNull", link_null, le32(2)},
        LinkCase{"BsdLoop", link_loop, std::string("\x00\x00\x00\x02", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcapReader, FramesWithoutAWholeUnfragmentedUdpDatagramAreCountedAndSkipped) {
  const std::string good = ip_packet("payload");
  std::string fragment = good;
  // The edited packets keep their old header checksum, so the counts below also require that the
  // reader sorts them by these fields and not by a checksum failure.
  fragment[6] = 0x20;  // more fragments
  std::string tcp = good;
  tcp[9] = 6;
  // The IP header still claims 35 bytes, 20 + 8 + 7, but only 32 are there.
  std::string cut = good.substr(0, good.size() - 3);
  const std::string eth = std::string(12, '\0') + std::string("\x08\x00", 2);
  const std::string eth_ipv6 = std::string(12, '\0') + std::string("\x86\xdd", 2);
  // Ethernet pads a short frame: the IP length, not the frame, bounds the datagram.
  const std::string padded = eth + good + std::string(6, '\0');

  wj::test::TempDir dir;
  const std::string path = (dir.path() / "c.pcap").string();
  wj::test::write_file(path, pcap_file(link_en10mb, {eth + fragment, eth + tcp, eth + cut,
                                                     eth_ipv6 + good, padded, "\x01"}));
  PcapReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, error)) << error;
  CapturedDatagram d;
  // The one good frame is fifth, so this single call has to pass over four others; the next call
  // passes over the last one and meets the end.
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
