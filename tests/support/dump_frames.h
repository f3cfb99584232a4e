// Test support: a flight recorder dump as the datagrams it holds, each with
// its addresses, ports, time stamp and comment, taken out of the raw
// IPv4/UDP frames of the little-endian pcapng file without libpcap. Unlike
// pcapng_walk.h it throws on anything malformed rather than failing the
// test, so that a dump still being written can be polled until it is whole.
#ifndef WJ2RV_TESTS_DUMP_FRAMES_H
#define WJ2RV_TESTS_DUMP_FRAMES_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace wj::test {

struct DumpFrame {
  std::uint64_t stamp = 0;                          // in the interface's units (nanoseconds here)
  std::uint32_t source_ip = 0, destination_ip = 0;  // host order
  std::uint16_t source_port = 0, destination_port = 0;
  std::string payload;  // the UDP payload
  std::string comment;  // "" without one
};

struct DumpCapture {
  std::string section_comment;
  std::uint16_t link_type = 0;
  int tsresol = 6;  // 10^-tsresol seconds per unit
  std::vector<DumpFrame> frames;
};

namespace dump_detail {

inline std::uint32_t u32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("pcapng: cut short");
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline std::uint16_t u16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("pcapng: cut short");
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
inline std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b.at(at))} << 24 |
         std::uint32_t{static_cast<unsigned char>(b.at(at + 1))} << 16 |
         std::uint32_t{static_cast<unsigned char>(b.at(at + 2))} << 8 |
         static_cast<unsigned char>(b.at(at + 3));
}
inline std::uint16_t be16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) << 8 |
                                    static_cast<unsigned char>(b.at(at + 1)));
}

// Calls `each(code, value)` for the options in [at, end).
template <class Each>
void options(const std::string& b, std::size_t at, std::size_t end, Each each) {
  while (at + 4 <= end) {
    const std::uint16_t code = u16(b, at), length = u16(b, at + 2);
    if (code == 0) return;
    if (at + 4 + length > end) throw std::runtime_error("pcapng: option past its block");
    each(code, b.substr(at + 4, length));
    at += 4 + (length + 3u) / 4 * 4;
  }
}

}  // namespace dump_detail

inline DumpCapture read_dump(const std::string& b) {
  using namespace dump_detail;
  DumpCapture c;
  std::size_t at = 0;
  bool section = false;
  while (at < b.size()) {
    const std::uint32_t type = u32(b, at), total = u32(b, at + 4);
    if (total < 12 || total % 4 != 0 || at + total > b.size() || u32(b, at + total - 4) != total)
      throw std::runtime_error("pcapng: bad block length at " + std::to_string(at));
    const std::size_t end = at + total - 4;
    if (type == 0x0A0D0D0A) {
      if (u32(b, at + 8) != 0x1A2B3C4D) throw std::runtime_error("pcapng: not little-endian");
      section = true;
      options(b, at + 24, end, [&](std::uint16_t code, const std::string& v) {
        if (code == 1) c.section_comment = v;
      });
    } else if (!section) {
      throw std::runtime_error("pcapng: no section header first");
    } else if (type == 1) {
      c.link_type = u16(b, at + 8);
      options(b, at + 16, end, [&](std::uint16_t code, const std::string& v) {
        if (code == 9 && v.size() == 1) c.tsresol = static_cast<unsigned char>(v[0]);
      });
    } else if (type == 6) {
      DumpFrame f;
      f.stamp = std::uint64_t{u32(b, at + 12)} << 32 | u32(b, at + 16);
      const std::uint32_t captured = u32(b, at + 20);
      const std::size_t data = at + 28;
      if (data + captured > end) throw std::runtime_error("pcapng: frame past its block");
      const std::string ip = b.substr(data, captured);
      const std::size_t header = (static_cast<unsigned char>(ip.at(0)) & 0x0F) * 4u;
      if ((static_cast<unsigned char>(ip.at(0)) >> 4) != 4 || ip.at(9) != 17)
        throw std::runtime_error("pcapng: not IPv4/UDP");
      f.source_ip = be32(ip, 12);
      f.destination_ip = be32(ip, 16);
      f.source_port = be16(ip, header);
      f.destination_port = be16(ip, header + 2);
      const std::uint16_t udp_length = be16(ip, header + 4);
      if (udp_length < 8 || header + udp_length > ip.size())
        throw std::runtime_error("pcapng: bad UDP length");
      f.payload = ip.substr(header + 8, udp_length - 8u);
      options(b, data + (captured + 3u) / 4 * 4, end,
              [&](std::uint16_t code, const std::string& v) {
                if (code == 1) f.comment = v;
              });
      c.frames.push_back(std::move(f));
    }
    at += total;
  }
  return c;
}

}  // namespace wj::test

#endif
