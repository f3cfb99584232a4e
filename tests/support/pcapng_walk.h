// A pcapng file read block by block, as the flight recorder writes it
// (little-endian sections): the section comment, the interface's link type
// and time resolution, each frame's time stamp, bytes and comment. Every
// block's lengths are checked on the way.
#ifndef WJ2RV_TESTS_PCAPNG_WALK_H
#define WJ2RV_TESTS_PCAPNG_WALK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "numbered_datagrams.h"

namespace wj::test {

// One enhanced packet block as read_pcapng found it. The addresses and ports stay inside `data`,
// where expect_frame_of reads them at fixed offsets.
struct PcapngFrame {
  std::uint64_t stamp = 0;
  std::string data;
  std::string comment;
  bool has_comment = false;
};

struct Pcapng {
  std::string section_comment;
  bool has_section_comment = false;
  std::uint16_t link_type = 0;
  // -1 until an interface block carries the option, so a file without it can be told from one that
  // says 0.
  int tsresol = -1;
  int interfaces = 0;
  std::vector<PcapngFrame> frames;
};

// No bounds check: the caller must know that `at + 1` is inside `s`. Going through unsigned char
// keeps a byte such as 0xF0 from sign-extending over its neighbour.
inline std::uint16_t le16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}
inline std::uint32_t le32_at(const std::string& s, std::size_t at) {
  return le16_at(s, at) | static_cast<std::uint32_t>(le16_at(s, at + 2)) << 16;
}
// Network order, for the headers inside a frame: bytes 0x21 0x34 give 8500.
inline std::uint16_t be16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                                    static_cast<unsigned char>(s[at + 1]));
}
inline std::uint32_t be32_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(be16_at(s, at)) << 16 | be16_at(s, at + 2);
}

// Calls `each(code, value)` for the options from `at` to `end`.
template <class Each>
void walk_options(const std::string& s, std::size_t at, std::size_t end, Each each) {
  while (at + 4 <= end) {
    const std::uint16_t code = le16_at(s, at);
    const std::uint16_t length = le16_at(s, at + 2);
    if (code == 0) return;
    // A failed ASSERT returns from walk_options only; read_pcapng carries on after the call.
    ASSERT_LE(at + 4 + length, end);
    each(code, s.substr(at + 4, length));
    // The length excludes the padding to four bytes: a 9-byte value takes 12, so the step is 16.
    at += 4 + (length + 3u) / 4 * 4;
  }
}

// Fills `out` as it goes and never clears it: frames and the interface count add up over calls, so
// pass a fresh one. After a fatal failure here it holds the blocks read so far.
inline void read_pcapng(const std::filesystem::path& path, Pcapng& out) {
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < s.size()) {
    ASSERT_LE(at + 12, s.size());
    const std::uint32_t type = le32_at(s, at);
    const std::uint32_t length = le32_at(s, at + 4);
    ASSERT_EQ(length % 4, 0u);
    ASSERT_LE(at + length, s.size());
    ASSERT_EQ(le32_at(s, at + length - 4), length) << "trailing length of the block at " << at;
    const std::size_t end = at + length - 4;
    if (type == 0x0A0D0D0A) {
      EXPECT_EQ(le32_at(s, at + 8), 0x1A2B3C4Du);
      walk_options(s, at + 24, end, [&](std::uint16_t code, const std::string& value) {
        if (code == 1) out.section_comment = value, out.has_section_comment = true;
      });
    } else if (type == 1) {
      ++out.interfaces;
      out.link_type = le16_at(s, at + 8);
      walk_options(s, at + 16, end, [&](std::uint16_t code, const std::string& value) {
        // Stored as the raw byte; at(0) throws std::out_of_range if the value is empty.
        if (code == 9) out.tsresol = static_cast<unsigned char>(value.at(0));
      });
    } else if (type == 6) {
      PcapngFrame frame;
      EXPECT_EQ(le32_at(s, at + 8), 0u);
      frame.stamp = std::uint64_t{le32_at(s, at + 12)} << 32 | le32_at(s, at + 16);
      const std::uint32_t captured = le32_at(s, at + 20);
      EXPECT_EQ(le32_at(s, at + 24), captured);
      frame.data = s.substr(at + 28, captured);
      walk_options(s, at + 28 + (captured + 3u) / 4 * 4, end,
                   [&](std::uint16_t code, const std::string& value) {
                     if (code == 1) frame.comment = value, frame.has_comment = true;
                   });
      out.frames.push_back(frame);
    } else {
      // A failure, but not a fatal one: the walk steps over the block by its length.
      ADD_FAILURE() << "block type " << type;
    }
    at += length;
  }
}

// The frame carries numbered datagram `n` in an IPv4 and a UDP header.
inline void expect_frame_of(const PcapngFrame& frame, int n) {
  NumberedDatagram d;
  make_numbered(n, d);
  const std::string& f = frame.data;
  // Fatal, since the fixed offsets below are read unchecked. 28 is a 20-byte IPv4 header plus 8
  // bytes of UDP: datagram 3 has 1 + 20 + 111 = 132 bytes, so its frame has 160.
  ASSERT_EQ(f.size(), 28 + d.bytes.size()) << "datagram " << n;
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x45);
  EXPECT_EQ(be16_at(f, 2), f.size());
  EXPECT_EQ(be16_at(f, 6), 0u);  // not fragmented
  EXPECT_EQ(static_cast<unsigned char>(f[8]), 64);
  EXPECT_EQ(static_cast<unsigned char>(f[9]), 17);
  std::uint32_t sum = 0;
  // The ten header words are summed with the checksum among them; folding the carries back in must
  // leave all ones, as 0x2FFFD gives 0xFFFD + 2 = 0xFFFF.
  for (std::size_t i = 0; i < 20; i += 2) sum += be16_at(f, i);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "IPv4 header checksum of datagram " << n;
  EXPECT_EQ(be32_at(f, 12), d.arrival.source_ip);
  EXPECT_EQ(be32_at(f, 16), d.arrival.destination_ip);
  EXPECT_EQ(be16_at(f, 20), d.arrival.source_port);
  EXPECT_EQ(be16_at(f, 22), d.arrival.destination_port);
  EXPECT_EQ(be16_at(f, 24), 8 + d.bytes.size());
  // Zero in IPv4 means the sender computed no UDP checksum.
  EXPECT_EQ(be16_at(f, 26), 0u);
  EXPECT_EQ(f.substr(28), d.bytes) << "datagram " << n;
  EXPECT_EQ(frame.stamp, static_cast<std::uint64_t>(d.arrival.receive_ns));
}

}  // namespace wj::test

#endif
