// Fuzz target: a capture file (pcap or pcapng, any link type libpcap
// reads) through the tools' capture reader, from memory.
//
// First the reader as wj2rv_feed_dump runs it: every frame counted exactly once,
// every datagram's payload within the UDP length and its time stamp in the
// years the clock holds. Then each frame again, copied into a buffer of
// exactly its captured size, through read_frame, so that the address
// sanitizer sees any read past a frame; the two passes must agree.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feed/pcap_file.h"
#include "fuzz_common.h"

namespace {

using wj::tools::CapturedDatagram;
using wj::tools::FrameKind;

// `data` as a read-only stream, or null for an empty input.
std::FILE* memory_stream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return nullptr;
  return ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

struct Seen {
  std::uint16_t to_port;
  std::size_t payload_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Seen> seen;
  {
    std::FILE* stream = memory_stream(data, size);
    if (stream == nullptr) return 0;
    wj::tools::PcapReader reader;
    std::string error;
    if (!reader.open(stream, error)) return 0;
    CapturedDatagram d;
    while (reader.next(d)) {
      if (d.payload.size() > 65535 - 8) wj::fuzz::fail();
      if (d.seconds < wj::tools::earliest_capture_seconds ||
          d.seconds > wj::tools::latest_capture_seconds) {
        wj::fuzz::fail();
      }
      seen.push_back({d.to.port, d.payload.size()});
    }
    const wj::tools::CaptureCounts& c = reader.counts();
    if (c.udp != seen.size()) wj::fuzz::fail();
    if (c.frames != c.udp + c.not_ipv4 + c.not_udp + c.fragments + c.short_frames + c.bad_time) {
      wj::fuzz::fail();
    }
  }

  // The second pass, frame-exact; reads as far as the first pass did.
  std::FILE* stream = memory_stream(data, size);
  if (stream == nullptr) return 0;
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_fopen_offline(stream, message);
  if (handle == nullptr) {
    std::fclose(stream);
    return 0;
  }
  const int link_type = pcap_datalink(handle);
  std::size_t next_seen = 0;
  pcap_pkthdr* header = nullptr;
  const u_char* frame = nullptr;
  while (pcap_next_ex(handle, &header, &frame) == 1) {
    const std::int64_t seconds = header->ts.tv_sec;
    if (seconds < wj::tools::earliest_capture_seconds ||
        seconds > wj::tools::latest_capture_seconds) {
      continue;
    }
    const std::unique_ptr<char[]> copy =
        wj::fuzz::exact_copy(reinterpret_cast<const std::uint8_t*>(frame), header->caplen);
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy.get());
    CapturedDatagram d;
    if (wj::tools::read_frame(link_type, bytes, header->caplen, d) != FrameKind::udp) continue;
    const char* const end = copy.get() + header->caplen;
    if (d.payload.data() < copy.get() || d.payload.data() + d.payload.size() > end) {
      wj::fuzz::fail();
    }
    // The reader takes only the link types it knows; the rest never reach
    // read_frame as udp there.
    if (next_seen < seen.size()) {
      if (seen[next_seen].to_port != d.to.port ||
          seen[next_seen].payload_size != d.payload.size()) {
        wj::fuzz::fail();
      }
      ++next_seen;
    }
  }
  pcap_close(handle);
  if (next_seen != seen.size()) wj::fuzz::fail();
  return 0;
}
