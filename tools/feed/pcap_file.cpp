/*
 * Writes UDP datagrams to capture files and reads them back. PcapWriter::write has build_udp_frame
 * lay out headers and checksums, then hands the frame to libpcap. PcapReader::next pulls frames
 * from libpcap and passes them to read_frame, which finds the IPv4 header through ipv4_offset and
 * checks every length before it sets the payload. An open must come first: it sets the handles,
 * and for the reader also the link type that decides how frames are parsed. build_udp_frame and
 * read_frame use no handle and work on plain memory.
 */
#include "pcap_file.h"

#include <pcap/pcap.h>

#include <cstring>

namespace wj::tools {
namespace {

constexpr std::size_t ethernet_size = 14;
constexpr std::size_t ipv4_size = 20;
constexpr std::size_t udp_size = 8;
static_assert(frame_header_size == ethernet_size + ipv4_size + udp_size);
constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_vlan = 0x8100;
constexpr std::uint16_t ethertype_qinq = 0x88a8;
constexpr std::uint8_t protocol_udp = 17;

// Stores in network byte order whatever the host's order; out must already be large enough.
void put16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value >> 8);
  out[at + 1] = static_cast<char>(value);
}

void put32(std::string& out, std::size_t at, std::uint32_t value) {
  put16(out, at, static_cast<std::uint16_t>(value >> 16));
  put16(out, at + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const unsigned char* p) {
  return (std::uint32_t{get16(p)} << 16) | get16(p + 2);
}

// The one's-complement sum of big-endian 16-bit words, an odd byte padded.
std::uint32_t ones_sum(const unsigned char* p, std::size_t n, std::uint32_t sum = 0) {
  // sum carries over from an earlier call, so a checksum can cover several pieces, of which only
  // the last may have an odd length. Carries gather in the upper 16 bits; even 65535 bytes add at
  // most 32768 * 65535, which fits.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
  return sum;
}

// Adds the carries back in until none is left, then complements. One pass may not do: 0x2fffe
// becomes 0x10000, then 1, and the result is 0xfffe.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Both are negative because 0 is a valid offset, that of raw IP.
constexpr long not_ipv4 = -1;
constexpr long cut_frame = -2;

// The offset of the IPv4 header in a frame of `size` bytes; not_ipv4 when
// the frame carries something else, cut_frame when it ends inside the
// link-layer header.
long ipv4_offset(int link_type, const unsigned char* frame, std::size_t size) {
  switch (link_type) {
    case DLT_EN10MB: {
      if (size < ethernet_size) return cut_frame;
      std::size_t at = 12;
      std::uint16_t ethertype = get16(frame + at);
      at += 2;
      // Each tag adds 4 bytes, 2 of tag data and then the next ethertype. With one tag the IPv4
      // header starts at 18, with two at 22. at never passes size, so the subtraction cannot wrap.
      while (ethertype == ethertype_vlan || ethertype == ethertype_qinq) {
        if (size - at < 4) return cut_frame;
        ethertype = get16(frame + at + 2);
        at += 4;
      }
      return ethertype == ethertype_ipv4 ? static_cast<long>(at) : not_ipv4;
    }
    case DLT_LINUX_SLL:  // 16 bytes, protocol at 14
      if (size < 16) return cut_frame;
      return get16(frame + 14) == ethertype_ipv4 ? 16 : not_ipv4;
    case DLT_LINUX_SLL2:  // 20 bytes, protocol at 0
      if (size < 20) return cut_frame;
      return get16(frame) == ethertype_ipv4 ? 20 : not_ipv4;
    case DLT_RAW:
    case DLT_IPV4:
      if (size < 1) return cut_frame;
      // Raw IP has no link-layer header, so the version in the top four bits of the first byte
      // decides.
      return (frame[0] >> 4) == 4 ? 0 : not_ipv4;
    case DLT_NULL: {  // 4-byte address family in the capturing host's order
      if (size < 4) return cut_frame;
      std::uint32_t family;
      std::memcpy(&family, frame, 4);
      // Address family 2 is IPv4; 0x02000000 is the same value written by a host of the opposite
      // byte order.
      return family == 2 || family == 0x02000000 ? 4 : not_ipv4;
    }
    case DLT_LOOP:  // the family in network order
      if (size < 4) return cut_frame;
      return get32(frame) == 2 ? 4 : not_ipv4;
    default:
      return not_ipv4;
  }
}

}  // namespace

FrameKind read_frame(int link_type, const unsigned char* frame, std::size_t size,
                     CapturedDatagram& datagram) {
  const long ip_at = ipv4_offset(link_type, frame, size);
  if (ip_at == cut_frame) return FrameKind::short_frame;
  if (ip_at < 0) return FrameKind::not_ipv4;
  const unsigned char* ip = frame + ip_at;
  const std::size_t ip_room = size - static_cast<std::size_t>(ip_at);
  if (ip_room < ipv4_size || (ip[0] >> 4) != 4) return FrameKind::short_frame;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options can raise it to
  // 60.
  const std::size_t ihl = std::size_t{ip[0] & 0x0fu} * 4;
  const std::size_t total = get16(ip + 2);
  if (ihl < ipv4_size || total < ihl || ip_room < ihl) return FrameKind::short_frame;
  // Tested before fragmentation, so a fragment of another protocol counts as not_udp.
  if (ip[9] != protocol_udp) return FrameKind::not_udp;
  // More-fragments set or a non-zero fragment offset.
  if ((get16(ip + 6) & 0x3fff) != 0) return FrameKind::fragment;
  // Only past the fragment test is a UDP header sure to start here; a later fragment has payload
  // bytes in its place.
  const unsigned char* udp = ip + ihl;
  // Ethernet pads short frames: the IP total length bounds the datagram.
  if (ip_room < total || total - ihl < udp_size) return FrameKind::short_frame;
  // This length includes the 8 header bytes, so 8 means an empty payload. It may be less than the
  // IP length leaves room for; the rest is ignored.
  const std::size_t udp_length = get16(udp + 4);
  if (udp_length < udp_size || udp_length > total - ihl) return FrameKind::short_frame;
  datagram.from = {get32(ip + 12), get16(udp)};
  datagram.to = {get32(ip + 16), get16(udp + 2)};
  datagram.payload = {reinterpret_cast<const char*>(udp + udp_size), udp_length - udp_size};
  return FrameKind::udp;
}

std::string build_udp_frame(const UdpEndpoint& from, const UdpEndpoint& to,
                            std::span<const char> payload, std::uint16_t ip_id) {
  // The zero fill also supplies the MAC addresses and the zero checksum fields that the sums below
  // rely on.
  std::string frame(frame_header_size + payload.size(), '\0');
  put16(frame, 12, ethertype_ipv4);
  const std::size_t ip = ethernet_size;
  // The largest payload, 65507 bytes, makes the IP total length 65535, the most its 16-bit field
  // can hold.
  const auto udp_length = static_cast<std::uint16_t>(udp_size + payload.size());
  frame[ip] = 0x45;  // version 4, 5 words
  put16(frame, ip + 2, static_cast<std::uint16_t>(ipv4_size + udp_length));
  put16(frame, ip + 4, ip_id);
  put16(frame, ip + 6, 0x4000);  // don't fragment
  frame[ip + 8] = 64;            // TTL
  frame[ip + 9] = static_cast<char>(protocol_udp);
  put32(frame, ip + 12, from.address);
  put32(frame, ip + 16, to.address);
  // Points into frame's own buffer, so frame must not be resized from here on.
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  // Has to follow all the other IP header fields, as the sum covers them.
  put16(frame, ip + 10, fold(ones_sum(bytes + ip, ipv4_size)));

  const std::size_t udp = ip + ipv4_size;
  put16(frame, udp, from.port);
  put16(frame, udp + 2, to.port);
  put16(frame, udp + 4, udp_length);
  std::memcpy(frame.data() + frame_header_size, payload.data(), payload.size());
  // Pseudo-header: addresses, protocol, UDP length; then header and payload.
  std::uint32_t sum = ones_sum(bytes + ip + 12, 8);
  // The UDP length enters the sum twice, here for the pseudo-header and again as a field of the
  // UDP header.
  sum += protocol_udp + udp_length;
  sum = ones_sum(bytes + udp, udp_length, sum);
  std::uint16_t checksum = fold(sum);
  if (checksum == 0) checksum = 0xffff;  // zero means "no checksum"
  put16(frame, udp + 6, checksum);
  return frame;
}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path, std::string& error) {
  handle_ = pcap_open_dead(DLT_EN10MB, 65535);
  if (handle_ == nullptr) {
    error = "pcap_open_dead failed";
    return false;
  }
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (dumper_ == nullptr) {
    // The message belongs to the handle, so it is copied before the handle is closed.
    error = pcap_geterr(handle_);
    pcap_close(handle_);
    handle_ = nullptr;
    return false;
  }
  return true;
}

void PcapWriter::write(const UdpEndpoint& from, const UdpEndpoint& to,
                       std::span<const char> payload, std::int64_t seconds,
                       std::int32_t microseconds) {
  if (dumper_ == nullptr) return;
  // The identification goes up by one per datagram and wraps to 0 after 65535.
  const std::string frame = build_udp_frame(from, to, payload, ip_id_++);
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(seconds);
  header.ts.tv_usec = microseconds;
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  // pcap_dump returns nothing, so a failed write shows up only in the result of close.
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header,
            reinterpret_cast<const u_char*>(frame.data()));
}

// A second call finds both pointers null and returns true, so the destructor may follow an
// explicit close. The destructor drops the result; call close directly to learn of a failed write.
bool PcapWriter::close() {
  bool ok = true;
  if (dumper_ != nullptr) {
    ok = pcap_dump_flush(dumper_) == 0;
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (handle_ != nullptr) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
  return ok;
}

PcapReader::~PcapReader() {
  if (handle_ != nullptr) pcap_close(handle_);
}

bool PcapReader::open(const std::string& path, std::string& error) {
  char message[PCAP_ERRBUF_SIZE] = {};
  handle_ = pcap_open_offline(path.c_str(), message);
  if (handle_ == nullptr) {
    error = message;
    return false;
  }
  return check_link_type(error);
}

bool PcapReader::open(std::FILE* file, std::string& error) {
  char message[PCAP_ERRBUF_SIZE] = {};
  handle_ = pcap_fopen_offline(file, message);
  if (handle_ == nullptr) {
    // libpcap takes over the stream only on success, so a failed open has to close it here.
    std::fclose(file);
    error = message;
    return false;
  }
  return check_link_type(error);
}

// Keep this list in step with ipv4_offset: a type accepted only here would have all its frames
// counted as not_ipv4.
bool PcapReader::check_link_type(std::string& error) {
  link_type_ = pcap_datalink(handle_);
  switch (link_type_) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      error =
          std::string("unsupported link type ") + (pcap_datalink_val_to_name(link_type_) != nullptr
                                                       ? pcap_datalink_val_to_name(link_type_)
                                                       : std::to_string(link_type_).c_str());
      return false;
  }
}

bool PcapReader::next(CapturedDatagram& datagram) {
  if (handle_ == nullptr) return false;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(handle_, &header, &data);
    // The normal end of the file is also a negative code, so it must be tested before the errors.
    if (got == PCAP_ERROR_BREAK) return false;
    if (got < 0) {
      error_ = pcap_geterr(handle_);
      return false;
    }
    if (got == 0) continue;
    ++counts_.frames;
    const std::int64_t seconds = header->ts.tv_sec;
    // The time is checked before the contents, so a frame with a bad time counts only as that,
    // whatever it carries.
    if (seconds < earliest_capture_seconds || seconds > latest_capture_seconds) {
      ++counts_.bad_time;
      continue;
    }
    // Uses caplen, the bytes actually stored, as len may be larger for a truncated frame. Each
    // continue goes on to the next frame; only the udp case leaves the switch.
    switch (read_frame(link_type_, data, header->caplen, datagram)) {
      case FrameKind::udp:
        break;
      case FrameKind::not_ipv4:
        ++counts_.not_ipv4;
        continue;
      case FrameKind::not_udp:
        ++counts_.not_udp;
        continue;
      case FrameKind::fragment:
        ++counts_.fragments;
        continue;
      case FrameKind::short_frame:
        ++counts_.short_frames;
        continue;
    }
    ++counts_.udp;
    datagram.seconds = seconds;
    datagram.microseconds = static_cast<std::int32_t>(header->ts.tv_usec);
    return true;
  }
}

}  // namespace wj::tools
