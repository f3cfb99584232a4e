// A flight recorder dump read back block by block, without libpcap: the
// little-endian pcapng file's section comment, its interface's link type and
// time resolution, and each frame with its time stamp, its raw IPv4/UDP bytes
// and what they carry, and its comment. Every block's lengths are checked on
// the way; anything malformed or unexpected throws, so that a dump still
// being written can be polled until it is whole.
#ifndef WJ2RV_TESTS_PCAPNG_READER_H
#define WJ2RV_TESTS_PCAPNG_READER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wj::test {

struct PcapngFrame {
  std::uint64_t stamp = 0;  // in the interface's units (nanoseconds here)
  std::string data;         // the frame as written: IPv4 header, UDP header, payload
  std::uint32_t source_ip = 0, destination_ip = 0;  // host order
  std::uint16_t source_port = 0, destination_port = 0;
  std::string payload;  // the UDP payload
  std::string comment;  // "" without one
  bool has_comment = false;
};

struct Pcapng {
  std::string section_comment;
  bool has_section_comment = false;
  std::uint16_t link_type = 0;
  int tsresol = 6;  // 10^-tsresol seconds per unit; 6 unless the interface says
  int interfaces = 0;
  std::vector<PcapngFrame> frames;
};

// The dump in `bytes`. Throws std::runtime_error naming what is wrong: a
// block's lengths, a byte order other than little-endian, no section header
// first, a block of another type than section header, interface description
// and enhanced packet, an option or frame past its block, a frame of another
// interface than the first, cut short, or not a whole IPv4/UDP datagram.
Pcapng parse_pcapng(const std::string& bytes);

// The dump in the file `path`, for a test: a fatal failure naming the file
// and the fault when it cannot be read or parsed (call it inside
// ASSERT_NO_FATAL_FAILURE).
void read_pcapng(const std::filesystem::path& path, Pcapng& out);

}  // namespace wj::test

#endif
