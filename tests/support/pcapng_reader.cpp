/*
 * Parses a pcapng dump held in memory into a Pcapng and throws at the first thing it does not
 * expect. parse_pcapng steps from block to block by their lengths, passes option lists to
 * walk_options and hands each frame's bytes to take_apart; read_pcapng loads a file and turns a
 * throw into a fatal test failure. Block fields are little-endian and go through le16 and le32,
 * while the headers inside a frame are in network order and go through be16 and be32.
 */
#include "pcapng_reader.h"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wj::test {
namespace {

// The section header's number reads the same in either byte order, so the type can be matched
// before the byte order is known.
constexpr std::uint32_t section_header_block = 0x0A0D0D0A, interface_block = 1,
                        enhanced_packet_block = 6;
constexpr std::uint16_t opt_comment = 1, opt_tsresol = 9;

[[noreturn]] void fail(const std::string& what, std::size_t at) {
  throw std::runtime_error("pcapng: " + what + " at " + std::to_string(at));
}

// Also the bounds check for le32, which reads each half through here.
std::uint16_t le16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) fail("cut short", at);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(const std::string& b, std::size_t at) {
  return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint16_t be16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) fail("cut short", at);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                    static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t be32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// Calls `each(code, value)` for the options in [at, end).
template <class Each>
void walk_options(const std::string& b, std::size_t at, std::size_t end, Each each) {
  while (at + 4 <= end) {
    const std::uint16_t code = le16(b, at), length = le16(b, at + 2);
    if (code == 0) return;
    if (at + 4 + length > end) fail("option past its block", at);
    each(code, b.substr(at + 4, length));
    // Values are padded to four bytes but the length leaves the padding out: a 5-byte value takes
    // 8, so the step is 12.
    at += 4 + (length + 3u) / 4 * 4;
  }
}

// The addresses, ports and payload of the IPv4/UDP datagram in `frame.data`.
void take_apart(PcapngFrame& frame, std::size_t at) {
  const std::string& ip = frame.data;
  if (ip.size() < 20) fail("frame shorter than an IPv4 header", at);
  const auto first = static_cast<unsigned char>(ip[0]);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header = (first & 0x0Fu) * 4u;
  if (first >> 4 != 4 || header < 20 || ip[9] != 17) fail("not IPv4/UDP", at);
  if (header + 8 > ip.size()) fail("frame shorter than its UDP header", at);
  frame.source_ip = be32(ip, 12);
  frame.destination_ip = be32(ip, 16);
  frame.source_port = be16(ip, header);
  frame.destination_port = be16(ip, header + 2);
  const std::uint16_t udp_length = be16(ip, header + 4);
  // The UDP length counts its own 8-byte header, so 29 means 21 bytes of payload; less than 8
  // would make the subtraction below wrap around.
  if (udp_length < 8 || header + udp_length > ip.size()) fail("bad UDP length", at);
  frame.payload = ip.substr(header + 8, udp_length - 8u);
}

}  // namespace

// Empty input does not throw: the loop never runs and a default Pcapng comes back, so a caller
// polling a file must also look at what was found.
Pcapng parse_pcapng(const std::string& b) {
  Pcapng out;
  bool section = false;
  std::size_t at = 0;
  while (at < b.size()) {
    if (at + 12 > b.size()) fail("block cut short", at);
    const std::uint32_t type = le32(b, at), length = le32(b, at + 4);
    // The order matters: the trailing copy of the length is read only once the block is known to
    // hold 12 bytes and to end inside the input.
    if (length < 12 || length % 4 != 0 || at + length > b.size() ||
        le32(b, at + length - 4) != length)
      fail("bad block length", at);
    const std::size_t end = at + length - 4;
    if (type == section_header_block) {
      if (le32(b, at + 8) != 0x1A2B3C4Du) fail("not little-endian", at);
      section = true;
      walk_options(b, at + 24, end, [&](std::uint16_t code, const std::string& value) {
        if (code == opt_comment) out.section_comment = value, out.has_section_comment = true;
      });
    } else if (!section) {
      fail("no section header first", at);
    } else if (type == interface_block) {
      ++out.interfaces;
      out.link_type = le16(b, at + 8);
      walk_options(b, at + 16, end, [&](std::uint16_t code, const std::string& value) {
        if (code != opt_tsresol) return;
        if (value.size() != 1) fail("if_tsresol not one byte", at);
        out.tsresol = static_cast<unsigned char>(value[0]);
      });
    } else if (type == enhanced_packet_block) {
      PcapngFrame frame;
      if (le32(b, at + 8) != 0) fail("frame of another interface", at);
      frame.stamp = std::uint64_t{le32(b, at + 12)} << 32 | le32(b, at + 16);
      const std::uint32_t captured = le32(b, at + 20);
      if (le32(b, at + 24) != captured) fail("frame captured in part", at);
      const std::size_t data = at + 28;
      if (data + captured > end) fail("frame past its block", at);
      frame.data = b.substr(data, captured);
      take_apart(frame, at);
      // Frame data is padded like option values: 49 captured bytes fill 52, so the options begin
      // at offset 28 + 52 = 80 of the block.
      walk_options(b, data + (captured + 3u) / 4 * 4, end,
                   [&](std::uint16_t code, const std::string& value) {
                     if (code == opt_comment) frame.comment = value, frame.has_comment = true;
                   });
      out.frames.push_back(std::move(frame));
    } else {
      fail("block type " + std::to_string(type), at);
    }
    at += length;
  }
  return out;
}

void read_pcapng(const std::filesystem::path& path, Pcapng& out) {
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    // `out` is assigned only when the parse returns, so after a throw it keeps what it held
    // before.
    out = parse_pcapng(bytes);
  } catch (const std::exception& e) {
    FAIL() << path << ": " << e.what();
  }
}

}  // namespace wj::test
