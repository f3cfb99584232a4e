// A dump's capture file: pcapng with one raw-IPv4 interface whose time
// stamps are in nanoseconds, one frame per datagram, each an IPv4 and a UDP
// header with the datagram's own addresses and ports before its bytes.
#ifndef WJ2RV_LEVEL2_RECORDER_PCAPNG_FILE_H
#define WJ2RV_LEVEL2_RECORDER_PCAPNG_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "recorder/datagram_ring.h"

namespace wj::recorder {

// LINKTYPE_RAW: each frame starts with its IP header.
inline constexpr std::uint16_t pcapng_link_type = 101;

struct DumpContent {
  const DatagramRing* ring = nullptr;
  std::size_t first = 0;  // ring->entry(first) is the first frame
  std::size_t count = 0;
  // The entry (an index like `first`) that carries `comment`; none: only the
  // section header does.
  bool has_trigger = false;
  std::size_t trigger = 0;
  const char* comment = "";         // UTF-8
  const char* interface_name = "";  // the interface block's if_name
};

// The bytes write_pcapng writes for `content` without its frames, and for
// its frame `index` (an index like `first`).
std::uint64_t pcapng_header_size(const DumpContent& content) noexcept;
std::uint64_t pcapng_frame_size(const DumpContent& content, std::size_t index) noexcept;

// Writes the whole file to `file`; false when a write failed.
bool write_pcapng(std::FILE* file, const DumpContent& content) noexcept;

}  // namespace wj::recorder

#endif
