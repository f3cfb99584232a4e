// A dump's frame checked against the numbered datagram it should carry
// (numbered_datagrams.h): the IPv4 and UDP headers the flight recorder wrote
// around it, byte for byte, its payload and its time stamp.
#ifndef WJ2RV_TESTS_NUMBERED_FRAMES_H
#define WJ2RV_TESTS_NUMBERED_FRAMES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "numbered_datagrams.h"
#include "pcapng_reader.h"

namespace wj::test {

// The frame carries numbered datagram `n` in an IPv4 and a UDP header.
inline void expect_frame_of(const PcapngFrame& frame, int n) {
  const auto be16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(frame.data[at]) << 8 |
                                      static_cast<unsigned char>(frame.data[at + 1]));
  };
  NumberedDatagram d;
  make_numbered(n, d);
  const std::string& f = frame.data;
  ASSERT_EQ(f.size(), 28 + d.bytes.size()) << "datagram " << n;
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x45);
  EXPECT_EQ(be16(2), f.size());
  EXPECT_EQ(be16(6), 0u);  // not fragmented
  EXPECT_EQ(static_cast<unsigned char>(f[8]), 64);
  EXPECT_EQ(static_cast<unsigned char>(f[9]), 17);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += be16(i);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "IPv4 header checksum of datagram " << n;
  EXPECT_EQ(frame.source_ip, d.arrival.source_ip);
  EXPECT_EQ(frame.destination_ip, d.arrival.destination_ip);
  EXPECT_EQ(frame.source_port, d.arrival.source_port);
  EXPECT_EQ(frame.destination_port, d.arrival.destination_port);
  EXPECT_EQ(be16(24), 8 + d.bytes.size());
  EXPECT_EQ(be16(26), 0u);
  EXPECT_EQ(f.substr(28), d.bytes) << "datagram " << n;
  EXPECT_EQ(frame.payload, d.bytes) << "datagram " << n;
  EXPECT_EQ(frame.stamp, static_cast<std::uint64_t>(d.arrival.receive_ns));
}

}  // namespace wj::test

#endif
