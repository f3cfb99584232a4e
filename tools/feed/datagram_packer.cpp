#include "datagram_packer.h"

#include <array>

namespace wj::tools {
namespace {

constexpr std::size_t header_size = 9;

Datagram start_datagram(decode::Market market, std::uint64_t& sequence, std::uint64_t clock_every) {
  Datagram d;
  d.market = market;
  std::array<char, 8> rest{};
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<char>(sequence >> (8 * i));
  feed::PacketBuilder builder;
  builder.header('#', rest);
  d.has_clock = sequence == 0 || (clock_every > 0 && sequence % clock_every == 0);
  if (d.has_clock) builder.clock(market, 0, 0);
  d.bytes = builder.bytes();
  ++sequence;
  return d;
}

}  // namespace

std::vector<Datagram> pack_records(decode::Market market, const std::vector<ModelRecord>& records,
                                   std::size_t max_size, std::uint64_t clock_every,
                                   std::uint64_t& sequence) {
  std::vector<Datagram> datagrams;
  if (records.empty()) return datagrams;
  Datagram current = start_datagram(market, sequence, clock_every);
  for (const ModelRecord& record : records) {
    const std::vector<char> bytes = encode_record(market, record);
    if (current.bytes.size() + bytes.size() > max_size && !current.record_offsets.empty()) {
      datagrams.push_back(std::move(current));
      current = start_datagram(market, sequence, clock_every);
    }
    current.record_offsets.push_back(current.bytes.size());
    current.bytes.insert(current.bytes.end(), bytes.begin(), bytes.end());
  }
  datagrams.push_back(std::move(current));
  return datagrams;
}

void stamp_clock(Datagram& datagram, std::int32_t date, std::uint32_t hhmmss) {
  if (!datagram.has_clock) return;
  const std::vector<char> clock = feed::encode_clock(datagram.market, date, hhmmss);
  // The copy has no bounds check: it relies on the full placeholder clock still being in place
  // after the header.
  std::copy(clock.begin(), clock.end(), datagram.bytes.begin() + header_size);
}

BadKind make_bad(Datagram& datagram, BadKind kind, Random& random) {
  std::vector<char>& bytes = datagram.bytes;
  if (kind == BadKind::type && datagram.record_offsets.empty()) kind = BadKind::header;
  switch (kind) {
    case BadKind::none:
      break;
    case BadKind::header: {
      static constexpr std::array<char, 4> not_start = {'$', '\0', '1', '\x7f'};
      bytes[0] = not_start[random.below(not_start.size())];
      break;
    }
    case BadKind::type: {
      // No market uses these; '9' is a type on SH only.
      static constexpr std::array<char, 4> not_type = {'X', '\0', '\xff', ' '};
      char byte = not_type[random.below(not_type.size())];
      if (datagram.market == decode::Market::sz && random.below(2) == 0) byte = '9';
      const auto& offsets = datagram.record_offsets;
      bytes[offsets[random.below(offsets.size())]] = byte;
      break;
    }
    case BadKind::cut: {
      const std::size_t last = datagram.record_offsets.empty()
                                   ? (datagram.has_clock ? header_size : bytes.size())
                                   : datagram.record_offsets.back();
      const std::size_t length = bytes.size() - last;
      if (length < 2) {
        bytes[0] = '$';
        return BadKind::header;
      }
      bytes.resize(bytes.size() - (1 + random.below(length - 1)));
      break;
    }
  }
  return kind;
}

}  // namespace wj::tools
