// Builds SH and SZ feed records and packets from field values, for tests and
// tools. Independent of the plug-in's decoder: each record is written field
// after field in feed order, so a wrong offset on either side shows.
#ifndef WJ_SUPPORT_FEED_ENCODER_H
#define WJ_SUPPORT_FEED_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/market.h"

namespace wj::feed {

using Code = std::array<char, 6>;

// The first six bytes of `text`, zero-padded.
Code make_code(std::string_view text);

// A feed book level: price in thousandths, then quantity.
struct Level {
  std::uint32_t price = 0;
  std::int64_t quantity = 0;
};
using Side = std::array<Level, 10>;

// Fields in feed order; each price is named after the record field it feeds.
// The `unread*` members fill the bytes the plug-in does not read.

struct ShSummary {  // type '1', 36 bytes
  char unread1 = 0;
  Code code{};
  std::uint32_t px4 = 0, px2 = 0, px3 = 0, px1 = 0;
  float total1 = 0;
  std::int64_t total2 = 0;
};

struct ShBook {  // type '2', 308 bytes
  char unread1 = 0;
  Code code{};
  std::uint32_t px2 = 0, px3 = 0, px4 = 0, px1 = 0;
  float total1 = 0;
  std::int64_t total2 = 0;
  std::int32_t count_field = 0;
  Side side1{}, side2{};
  std::array<char, 24> unread280{};
  std::uint32_t scaled = 0;
};

struct ShType8 {  // type '8', 35 bytes
  Code code{};
  std::uint32_t price = 0;
  std::int64_t quantity = 0, side2_extra = 0, side1_extra = 0;
};

struct SzSummary {  // type '1', 44 bytes
  char unread1 = 0;
  Code code{};
  std::array<char, 4> unread8{};
  std::uint32_t px4 = 0, px2 = 0, px3 = 0, px1 = 0;
  double total1 = 0;
  std::int64_t total2 = 0;
};

struct SzBook {  // type '2', 324 bytes
  char unread1 = 0;
  Code code{};
  std::array<char, 4> unread8{};
  std::uint32_t px2 = 0, px3 = 0, px4 = 0, px1 = 0;
  double total1 = 0;
  std::int64_t total2 = 0;
  std::int32_t count_field = 0;
  Side side1{}, side2{};
  std::array<char, 24> unread288{};
  std::uint32_t scaled = 0;
  std::array<char, 8> unread316{};
};

// The length of `type`'s records on `market`, counted from the type
// character; 0 when the byte is no type of that market.
std::size_t record_length(decode::Market market, char type);

// The type character of the market clock record: '9' on SH, '6' on SZ.
char clock_type(decode::Market market);

std::vector<char> encode(const ShSummary& record);
std::vector<char> encode(const ShBook& record);
std::vector<char> encode(const ShType8& record);
std::vector<char> encode(const SzSummary& record);
std::vector<char> encode(const SzBook& record);

// The 10-byte market clock record of `market`.
std::vector<char> encode_clock(decode::Market market, std::int32_t date, std::uint32_t hhmmss,
                               char extra = 0);

// Appends records to a packet, in call order. Starts empty.
class PacketBuilder {
 public:
  // The 9-byte packet header: `first` ('#' in a well-formed packet), then
  // eight bytes that nobody examines.
  PacketBuilder& header(char first = '#', std::array<char, 8> rest = {});
  PacketBuilder& clock(decode::Market market, std::int32_t date, std::uint32_t hhmmss,
                       char extra = 0);
  PacketBuilder& record(const ShSummary& r) { return append(encode(r)); }
  PacketBuilder& record(const ShBook& r) { return append(encode(r)); }
  PacketBuilder& record(const ShType8& r) { return append(encode(r)); }
  PacketBuilder& record(const SzSummary& r) { return append(encode(r)); }
  PacketBuilder& record(const SzBook& r) { return append(encode(r)); }
  // A record of `type` with `market`'s length for it: the type character,
  // then `fill` bytes. `type` must be a type of `market`.
  PacketBuilder& skipped(decode::Market market, char type, char fill = 0);
  // `type` followed by length - 1 bytes of `fill`, whatever the market says.
  PacketBuilder& filled(char type, std::size_t length, char fill = 0);
  PacketBuilder& raw(std::string_view bytes);
  PacketBuilder& append(const std::vector<char>& bytes);

  const std::vector<char>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

}  // namespace wj::feed

#endif
