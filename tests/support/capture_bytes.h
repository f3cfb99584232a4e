// Capture files built byte by byte (little-endian), for the capture reader's
// tests and the fuzz seeds: classic pcap with microsecond stamps, and pcapng
// with one interface of microsecond resolution.
#ifndef WJ2RV_TESTS_CAPTURE_BYTES_H
#define WJ2RV_TESTS_CAPTURE_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace wj::test {

inline constexpr std::uint32_t link_en10mb = 1, link_null = 0, link_raw = 101, link_loop = 108,
                               link_sll = 113, link_sll2 = 276;

inline std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

inline std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

struct CapturedFrame {
  std::string bytes;
  std::uint64_t stamp;  // seconds (pcap) or microseconds (pcapng)
};

// A classic pcap file; each frame stamped `stamp` seconds and `stamp`
// microseconds (below 2^32 either way).
inline std::string pcap_file(std::uint32_t link_type, const std::vector<CapturedFrame>& frames) {
  std::string file =
      le32(0xa1b2c3d4) + le16(2) + le16(4) + le32(0) + le32(0) + le32(65535) + le32(link_type);
  for (const CapturedFrame& frame : frames) {
    const auto size = static_cast<std::uint32_t>(frame.bytes.size());
    const auto stamp = static_cast<std::uint32_t>(frame.stamp);
    file += le32(stamp) + le32(stamp % 1000000) + le32(size) + le32(size) + frame.bytes;
  }
  return file;
}

// A pcapng file: section header, one interface (microseconds), one enhanced
// packet block a frame, stamped `stamp` microseconds since the epoch.
inline std::string pcapng_file(std::uint32_t link_type, const std::vector<CapturedFrame>& frames) {
  const auto block = [](std::uint32_t type, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(12 + body.size());
    return le32(type) + le32(length) + body + le32(length);
  };
  std::string file =
      block(0x0a0d0d0a, le32(0x1a2b3c4d) + le16(1) + le16(0) + le32(0xffffffff) + le32(0xffffffff));
  file += block(1, le16(static_cast<std::uint16_t>(link_type)) + le16(0) + le32(65535));
  for (const CapturedFrame& frame : frames) {
    const auto size = static_cast<std::uint32_t>(frame.bytes.size());
    std::string data = frame.bytes;
    data.resize((data.size() + 3) / 4 * 4, '\0');
    file += block(6, le32(0) + le32(static_cast<std::uint32_t>(frame.stamp >> 32)) +
                         le32(static_cast<std::uint32_t>(frame.stamp)) + le32(size) + le32(size) +
                         data);
  }
  return file;
}

}  // namespace wj::test

#endif
