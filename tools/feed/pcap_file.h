// Captures of UDP datagrams through libpcap: a writer of Ethernet/IPv4/UDP
// frames, and a reader that takes the UDP payloads out of the link types a
// capture of loopback or of a real interface usually has.
#ifndef WJ_TOOLS_FEED_PCAP_FILE_H
#define WJ_TOOLS_FEED_PCAP_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Every frame read is counted once: as udp or as the first reason it
// carries no datagram.
struct CaptureCounts {
  std::uint64_t frames = 0;
  std::uint64_t udp = 0;
  std::uint64_t not_ipv4 = 0;      // a whole link-layer header of another payload, IPv6 included
  std::uint64_t not_udp = 0;       // IPv4 of another protocol
  std::uint64_t fragments = 0;     // IPv4 fragments, skipped
  std::uint64_t short_frames = 0;  // cut (in the link-layer header too) or malformed
  std::uint64_t bad_time = 0;      // a time stamp outside the years 1 to 9999
};

// The time stamps read: the years 1 to 9999 in every time zone.
inline constexpr std::int64_t earliest_capture_seconds = -62135596800 + 86400;
inline constexpr std::int64_t latest_capture_seconds = 253402300799 - 86400;

enum class FrameKind { udp, not_ipv4, not_udp, fragment, short_frame };

// What a frame of `size` bytes with the link type `link_type` (a DLT_
// value) carries: for a whole unfragmented UDP datagram over IPv4, udp, with
// `datagram`'s addresses, ports and payload (pointing into `frame`) set; its
// time is left alone. Reads only the `size` bytes at `frame`.
FrameKind read_frame(int link_type, const unsigned char* frame, std::size_t size,
                     CapturedDatagram& datagram);

class PcapReader {
 public:
  PcapReader() = default;
  ~PcapReader();
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // Opens a pcap or pcapng file. Link types read: Ethernet (with 802.1Q
  // tags), Linux cooked (SLL and SLL2), raw IP, BSD loopback (NULL/LOOP).
  bool open(const std::string& path, std::string& error);
  // The same for a capture read from `file`, which the reader then owns
  // (closed with it, or at once when opening fails).
  bool open(std::FILE* file, std::string& error);
  // The next UDP datagram over IPv4 with a time stamp in the years 1 to
  // 9999; false at the end of the file (or on a read error: then error() is
  // not empty). Other frames are counted and passed over.
  bool next(CapturedDatagram& datagram);

  const CaptureCounts& counts() const { return counts_; }
  int link_type() const { return link_type_; }
  const std::string& error() const { return error_; }

 private:
  bool check_link_type(std::string& error);

  pcap* handle_ = nullptr;
  int link_type_ = 0;
  CaptureCounts counts_;
  std::string error_;
};

}  // namespace wj::tools

#endif
