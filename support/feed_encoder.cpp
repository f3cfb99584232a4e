#include "feed_encoder.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace wj::feed {
namespace {

class Writer {
 public:
  explicit Writer(char type) { bytes_.push_back(type); }

  Writer& byte(char b) {
    bytes_.push_back(b);
    return *this;
  }

  template <std::size_t N>
  Writer& bytes(const std::array<char, N>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }

  // `value`'s bytes, least significant first.
  template <class T>
  Writer& le(T value) {
    static_assert(std::is_arithmetic_v<T>);
    char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
    return *this;
  }

  Writer& side(const Side& levels) {
    // The two members go out one by one because a Level in memory may hold padding between them.
    // In the feed a level takes 4 + 8 = 12 bytes, a side 120.
    for (const Level& level : levels) le(level.price).le(level.quantity);
    return *this;
  }

  // The record, which must have come out `length` bytes long.
  std::vector<char> done(std::size_t length) {
    if (bytes_.size() != length) {
      std::fprintf(stderr, "feed_encoder: record '%c' is %zu bytes, not %zu\n", bytes_[0],
                   bytes_.size(), length);
      std::abort();
    }
    // The buffer is moved out, so a Writer is spent after this call.
    return std::move(bytes_);
  }

 private:
  std::vector<char> bytes_;
};

// Indexed by the type character minus '0', the type character counted in the length. The 0 at the
// end of the SZ row marks '9' as no type there.
constexpr std::size_t sh_lengths[10] = {20, 36, 308, 27, 263, 223, 143, 414, 35, 10};
constexpr std::size_t sz_lengths[10] = {20, 44, 324, 28, 414, 12, 10, 28, 8, 0};

}  // namespace

Code make_code(std::string_view text) {
  Code code{};
  std::copy_n(text.begin(), std::min(text.size(), code.size()), code.begin());
  return code;
}

std::size_t record_length(decode::Market market, char type) {
  if (type < '0' || type > '9') return 0;
  return (market == decode::Market::sh ? sh_lengths : sz_lengths)[type - '0'];
}

char clock_type(decode::Market market) { return market == decode::Market::sh ? '9' : '6'; }

std::vector<char> encode(const ShSummary& r) {
  return Writer('1')
      .byte(r.unread1)
      .bytes(r.code)
      .le(r.px4)
      .le(r.px2)
      .le(r.px3)
      .le(r.px1)
      .le(r.total1)
      .le(r.total2)
      .done(36);
}

// The prices run px2, px3, px4, px1 here but px4, px2, px3, px1 in the summary. All four have the
// same width, so done cannot notice a swap.
std::vector<char> encode(const ShBook& r) {
  return Writer('2')
      .byte(r.unread1)
      .bytes(r.code)
      .le(r.px2)
      .le(r.px3)
      .le(r.px4)
      .le(r.px1)
      .le(r.total1)
      .le(r.total2)
      .le(r.count_field)
      .side(r.side1)
      .side(r.side2)
      .bytes(r.unread280)
      .le(r.scaled)
      .done(308);
}

std::vector<char> encode(const ShType8& r) {
  return Writer('8')
      .bytes(r.code)
      .le(r.price)
      .le(r.quantity)
      .le(r.side2_extra)
      .le(r.side1_extra)
      .done(35);
}

std::vector<char> encode(const SzSummary& r) {
  return Writer('1')
      .byte(r.unread1)
      .bytes(r.code)
      .bytes(r.unread8)
      .le(r.px4)
      .le(r.px2)
      .le(r.px3)
      .le(r.px1)
      .le(r.total1)
      .le(r.total2)
      .done(44);
}

// The fields before the sides take 1 + 1 + 6 + 4 + 16 + 8 + 8 + 4 = 48 bytes, the sides 240, and
// the rest 24 + 4 + 8, which makes 324.
std::vector<char> encode(const SzBook& r) {
  return Writer('2')
      .byte(r.unread1)
      .bytes(r.code)
      .bytes(r.unread8)
      .le(r.px2)
      .le(r.px3)
      .le(r.px4)
      .le(r.px1)
      .le(r.total1)
      .le(r.total2)
      .le(r.count_field)
      .side(r.side1)
      .side(r.side2)
      .bytes(r.unread288)
      .le(r.scaled)
      .bytes(r.unread316)
      .done(324);
}

std::vector<char> encode_clock(decode::Market market, std::int32_t date, std::uint32_t hhmmss,
                               char extra) {
  return Writer(clock_type(market)).le(date).le(hhmmss).byte(extra).done(10);
}

PacketBuilder& PacketBuilder::header(char first, std::array<char, 8> rest) {
  bytes_.push_back(first);
  bytes_.insert(bytes_.end(), rest.begin(), rest.end());
  return *this;
}

PacketBuilder& PacketBuilder::clock(decode::Market market, std::int32_t date, std::uint32_t hhmmss,
                                    char extra) {
  return append(encode_clock(market, date, hhmmss, extra));
}

PacketBuilder& PacketBuilder::skipped(decode::Market market, char type, char fill) {
  const std::size_t length = record_length(market, type);
  if (length == 0) {
    std::fprintf(stderr, "feed_encoder: byte 0x%02x is no record type\n",
                 static_cast<unsigned char>(type));
    std::abort();
  }
  return filled(type, length, fill);
}

PacketBuilder& PacketBuilder::filled(char type, std::size_t length, char fill) {
  // Without this return, length - 1 would wrap round to a huge count. A zero length appends
  // nothing, not even the type character.
  if (length == 0) return *this;
  bytes_.push_back(type);
  bytes_.insert(bytes_.end(), length - 1, fill);
  return *this;
}

PacketBuilder& PacketBuilder::raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

PacketBuilder& PacketBuilder::append(const std::vector<char>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

}  // namespace wj::feed
