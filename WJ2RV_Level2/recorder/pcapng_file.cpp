#include "recorder/pcapng_file.h"

#include <cstdint>
#include <cstring>

#include "library_version.h"

namespace wj::recorder {
namespace {

constexpr std::uint32_t section_header_block = 0x0A0D0D0A;
constexpr std::uint32_t interface_description_block = 1;
constexpr std::uint32_t enhanced_packet_block = 6;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;

constexpr std::uint16_t opt_endofopt = 0;
constexpr std::uint16_t opt_comment = 1;
constexpr std::uint16_t shb_userappl = 4;
constexpr std::uint16_t if_name = 2;
constexpr std::uint16_t if_tsresol = 9;

constexpr std::size_t ipv4_header_size = 20;
constexpr std::size_t udp_header_size = 8;
constexpr std::uint32_t snap_length = 65535;

// Rounds up to a multiple of four, since pcapng aligns option values and packet data to 32 bits: 5
// gives 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Size of an option with `length` bytes of value.
constexpr std::size_t option_size(std::size_t length) { return 4 + padded(length); }

// Writes the section little-endian, whatever the host's order: the byte
// order magic tells readers which.
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* file) : file_(file) {}

  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    bytes(b, 2);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  // Network order, for the IPv4 and UDP headers.
  void be16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    bytes(b, 2);
  }
  void be32(std::uint32_t v) {
    be16(static_cast<std::uint16_t>(v >> 16));
    be16(static_cast<std::uint16_t>(v));
  }
  // Every write ends up here. Once a write falls short, ok_ stays false and later calls do
  // nothing, so a block can be emitted without checking each field.
  void bytes(const void* data, std::size_t n) {
    if (ok_ && n != 0 && std::fwrite(data, 1, n, file_) != n) ok_ = false;
  }
  // Takes the length already written, not the number of zeros: after 45 bytes it adds 48 - 45 = 3.
  void pad(std::size_t n) {
    static constexpr unsigned char zeros[3] = {};
    bytes(zeros, padded(n) - n);
  }
  // The length field holds the unpadded length; readers round it up themselves to find the next
  // option.
  void option(std::uint16_t code, const void* value, std::size_t length) {
    u16(code);
    u16(static_cast<std::uint16_t>(length));
    bytes(value, length);
    pad(length);
  }
  void end_of_options() {
    u16(opt_endofopt);
    u16(0);
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* file_;
  bool ok_ = true;
};

// An option's value is at most 65535 bytes; the comments here are far less.
std::size_t option_length(const char* text) {
  // The text must not be null. The cut is needed because an option's length field has 16 bits.
  const std::size_t n = std::strlen(text);
  return n < 65535 ? n : 65535;
}

struct Application {
  char text[64];
  Application() { std::snprintf(text, sizeof text, "wj2rv_level2 %s", library_version); }
};

// The 28 bytes are type, both totals and magic (4 each), two version halves (2 each) and the
// section length (8). The lone 4 is the end-of-options marker. A comment of 5 bytes adds 4 + 8 =
// 12.
std::size_t section_header_size(const char* comment, const Application& application) {
  const std::size_t comment_length = option_length(comment);
  std::size_t options = option_size(std::strlen(application.text)) + 4;
  if (comment_length != 0) options += option_size(comment_length);
  return 28 + options;
}

// The 20 bytes are type, both totals and snap length (4 each), link type and a reserved field (2
// each). An empty name gets no option, here and in write_interface alike.
std::size_t interface_size(const char* name) {
  const std::size_t name_length = option_length(name);
  std::size_t options = option_size(1) + 4;
  if (name_length != 0) options += option_size(name_length);
  return 20 + options;
}

// The 32 bytes are eight 32-bit fields, the closing total included. A datagram of 101 bytes makes
// a packet of 129, padded to 132, so 164 in all. Without a comment even the end-of-options marker
// is left out.
std::size_t frame_size(std::size_t datagram_size, const char* comment) {
  const std::size_t ip_length = ipv4_header_size + udp_header_size + datagram_size;
  const std::size_t comment_length = comment != nullptr ? option_length(comment) : 0;
  std::size_t options = 0;
  if (comment_length != 0) options = option_size(comment_length) + 4;
  return 32 + padded(ip_length) + options;
}

// Null for a frame without a comment. The flag is needed because 0, the default of trigger, is
// also a valid index.
const char* frame_comment(const DumpContent& content, std::size_t index) {
  return content.has_trigger && index == content.trigger ? content.comment : nullptr;
}

void write_section_header(BlockWriter& out, const char* comment) {
  const Application app;
  const char* application = app.text;
  const std::size_t application_length = std::strlen(application);
  const std::size_t comment_length = option_length(comment);
  const auto total = static_cast<std::uint32_t>(section_header_size(comment, app));
  out.u32(section_header_block);
  out.u32(total);
  out.u32(byte_order_magic);
  out.u16(1);  // version 1.0
  out.u16(0);
  out.u64(~std::uint64_t{0});  // section length not given
  if (comment_length != 0) out.option(opt_comment, comment, comment_length);
  out.option(shb_userappl, application, application_length);
  out.end_of_options();
  out.u32(total);
}

void write_interface(BlockWriter& out, const char* name) {
  const std::size_t name_length = option_length(name);
  const auto total = static_cast<std::uint32_t>(interface_size(name));
  out.u32(interface_description_block);
  out.u32(total);
  out.u16(pcapng_link_type);
  out.u16(0);
  out.u32(snap_length);
  if (name_length != 0) out.option(if_name, name, name_length);
  // With its top bit clear the value is a negative power of ten, here 10^-9 s. Without this option
  // readers assume microseconds.
  const std::uint8_t nanoseconds = 9;
  out.option(if_tsresol, &nanoseconds, 1);
  out.end_of_options();
  out.u32(total);
}

// One's complement sum of the ten big-endian words; the header's checksum bytes must still be
// zero. Folding repeats because adding the carry can carry again: 0x2FFFE becomes 0x10000, then 1,
// and the result is 0xFFFE.
std::uint16_t ipv4_checksum(const unsigned char (&header)[ipv4_header_size]) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ipv4_header_size; i += 2)
    sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void write_frame(BlockWriter& out, const DatagramRing& ring, const RingEntry& entry,
                 std::uint16_t ip_id, const char* comment) {
  // The ring keeps at most max_kept_datagram bytes, so both lengths fit.
  const std::size_t ip_length = ipv4_header_size + udp_header_size + entry.size;
  const std::size_t comment_length = comment != nullptr ? option_length(comment) : 0;
  const auto total = static_cast<std::uint32_t>(frame_size(entry.size, comment));
  const auto time = static_cast<std::uint64_t>(entry.receive_ns);

  out.u32(enhanced_packet_block);
  out.u32(total);
  out.u32(0);  // interface 0
  // The high half goes first, so u64, which starts with the low half, cannot be used.
  out.u32(static_cast<std::uint32_t>(time >> 32));
  out.u32(static_cast<std::uint32_t>(time));
  // Captured and original length; neither counts the padding.
  out.u32(static_cast<std::uint32_t>(ip_length));
  out.u32(static_cast<std::uint32_t>(ip_length));

  unsigned char ip[ipv4_header_size] = {0x45,
                                        0,  // version 4, 5 words; no type of service
                                        static_cast<unsigned char>(ip_length >> 8),
                                        static_cast<unsigned char>(ip_length),
                                        static_cast<unsigned char>(ip_id >> 8),
                                        static_cast<unsigned char>(ip_id),
                                        0,
                                        0,  // not fragmented
                                        64,
                                        17,  // TTL, UDP
                                        0,
                                        0,  // checksum, below
                                        static_cast<unsigned char>(entry.source_ip >> 24),
                                        static_cast<unsigned char>(entry.source_ip >> 16),
                                        static_cast<unsigned char>(entry.source_ip >> 8),
                                        static_cast<unsigned char>(entry.source_ip),
                                        static_cast<unsigned char>(entry.destination_ip >> 24),
                                        static_cast<unsigned char>(entry.destination_ip >> 16),
                                        static_cast<unsigned char>(entry.destination_ip >> 8),
                                        static_cast<unsigned char>(entry.destination_ip)};
  const std::uint16_t checksum = ipv4_checksum(ip);
  ip[10] = static_cast<unsigned char>(checksum >> 8);
  ip[11] = static_cast<unsigned char>(checksum);
  out.bytes(ip, sizeof ip);

  out.be16(entry.source_port);
  out.be16(entry.destination_port);
  // The UDP length includes its own 8-byte header.
  out.be16(static_cast<std::uint16_t>(udp_header_size + entry.size));
  out.be16(0);  // no checksum, which IPv4 allows
  out.bytes(ring.bytes(entry), entry.size);
  out.pad(ip_length);

  if (comment_length != 0) {
    out.option(opt_comment, comment, comment_length);
    out.end_of_options();
  }
  out.u32(total);
}

}  // namespace

std::uint64_t pcapng_header_size(const DumpContent& content) noexcept {
  return section_header_size(content.comment, Application{}) +
         interface_size(content.interface_name);
}

std::uint64_t pcapng_frame_size(const DumpContent& content, std::size_t index) noexcept {
  return frame_size(content.ring->entry(index).size, frame_comment(content, index));
}

bool write_pcapng(std::FILE* file, const DumpContent& content) noexcept {
  BlockWriter out(file);
  write_section_header(out, content.comment);
  write_interface(out, content.interface_name);
  for (std::size_t i = 0; i < content.count && out.ok(); ++i) {
    const std::size_t index = content.first + i;
    write_frame(out, *content.ring, content.ring->entry(index), static_cast<std::uint16_t>(i),
                frame_comment(content, index));
  }
  return out.ok() && std::fflush(file) == 0;
}

}  // namespace wj::recorder
