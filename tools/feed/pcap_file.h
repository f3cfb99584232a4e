// Captures of UDP datagrams through libpcap: a writer of Ethernet/IPv4/UDP
// frames, and a reader that takes the UDP payloads out of the link types a
// capture of loopback or of a real interface usually has.
#ifndef WJ_TOOLS_FEED_PCAP_FILE_H
#define WJ_TOOLS_FEED_PCAP_FILE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct pcap;
struct pcap_dumper;

namespace wj::tools {

struct UdpEndpoint {
  std::uint32_t address = 0x7f000001;  // IPv4, host order
  std::uint16_t port = 0;
};

// The 14 + 20 + 8 header bytes before the payload in a frame the writer
// builds; the IP header checksum and both lengths are filled in, the UDP
// checksum too.
inline constexpr std::size_t frame_header_size = 42;

// Builds one Ethernet frame (zero MAC addresses, type IPv4) carrying
// `payload` from `from` to `to`. `payload` must be at most 65507 bytes.
std::string build_udp_frame(const UdpEndpoint& from, const UdpEndpoint& to,
                            std::span<const char> payload, std::uint16_t ip_id);

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates `path` (a pcap file, link type Ethernet, snaplen 65535).
  // Returns false with `error` set on failure.
  bool open(const std::string& path, std::string& error);
  // One datagram stamped with the given time.
  void write(const UdpEndpoint& from, const UdpEndpoint& to, std::span<const char> payload,
             std::int64_t seconds, std::int32_t microseconds);
  // Flushes and closes; false when writing failed.
  bool close();
  bool is_open() const { return dumper_ != nullptr; }

 private:
  pcap* handle_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::uint16_t ip_id_ = 0;
};

struct CapturedDatagram {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
  UdpEndpoint from, to;
  std::span<const char> payload;  // valid until the next call of next()
};

struct CaptureCounts {
  std::uint64_t frames = 0;
  std::uint64_t udp = 0;
  std::uint64_t not_ipv4 = 0;      // other link-layer payloads, IPv6 included
  std::uint64_t not_udp = 0;       // IPv4 of another protocol
  std::uint64_t fragments = 0;     // IPv4 fragments, skipped
  std::uint64_t short_frames = 0;  // cut by the snap length or malformed
};

class PcapReader {
 public:
  PcapReader() = default;
  ~PcapReader();
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // Opens a pcap or pcapng file. Link types read: Ethernet (with 802.1Q
  // tags), Linux cooked (SLL and SLL2), raw IP, BSD loopback (NULL/LOOP).
  bool open(const std::string& path, std::string& error);
  // The next UDP datagram over IPv4; false at the end of the file (or on a
  // read error: then error() is not empty). Frames that carry none are
  // counted and passed over.
  bool next(CapturedDatagram& datagram);

  const CaptureCounts& counts() const { return counts_; }
  const std::string& error() const { return error_; }

 private:
  // The offset of the IPv4 header in a frame of `size` bytes, or -1 when the
  // frame carries no IPv4.
  long ipv4_offset(const unsigned char* frame, std::size_t size);

  pcap* handle_ = nullptr;
  int link_type_ = 0;
  CaptureCounts counts_;
  std::string error_;
};

}  // namespace wj::tools

#endif
