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

namespace wj::feed {

enum class Market { sh, sz };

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

struct Sh_Summary {  // type '1', 36 bytes
  char unread1 = 0;
  Code code{};
  std::uint32_t px4 = 0, px2 = 0, px3 = 0, px1 = 0;
  float total1 = 0;
  std::int64_t total2 = 0;
};

struct Sh_Book {  // type '2', 308 bytes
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

struct Sh_Type8 {  // type '8', 35 bytes
  Code code{};
  std::uint32_t price = 0;
  std::int64_t quantity = 0, side2_extra = 0, side1_extra = 0;
};

struct Sz_Summary {  // type '1', 44 bytes
  char unread1 = 0;
  Code code{};
  std::array<char, 4> unread8{};
  std::uint32_t px4 = 0, px2 = 0, px3 = 0, px1 = 0;
  double total1 = 0;
  std::int64_t total2 = 0;
};

struct Sz_Book {  // type '2', 324 bytes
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
std::size_t record_length(Market market, char type);

// The type character of the market clock record: '9' on SH, '6' on SZ.
char clock_type(Market market);

std::vector<char> encode(const Sh_Summary& record);
std::vector<char> encode(const Sh_Book& record);
std::vector<char> encode(const Sh_Type8& record);
std::vector<char> encode(const Sz_Summary& record);
std::vector<char> encode(const Sz_Book& record);

// The 10-byte market clock record of `market`.
std::vector<char> encode_clock(Market market, std::int32_t date, std::uint32_t hhmmss,
                               char extra = 0);

// Appends records to a packet, in call order. Starts empty.
class Packet_Builder {
 public:
  // The 9-byte packet header: `first` ('#' in a well-formed packet), then
  // eight bytes that nobody examines.
  Packet_Builder& header(char first = '#', std::array<char, 8> rest = {});
  Packet_Builder& clock(Market market, std::int32_t date, std::uint32_t hhmmss, char extra = 0);
  Packet_Builder& record(const Sh_Summary& r) { return append(encode(r)); }
  Packet_Builder& record(const Sh_Book& r) { return append(encode(r)); }
  Packet_Builder& record(const Sh_Type8& r) { return append(encode(r)); }
  Packet_Builder& record(const Sz_Summary& r) { return append(encode(r)); }
  Packet_Builder& record(const Sz_Book& r) { return append(encode(r)); }
  // A record of `type` with `market`'s length for it: the type character,
  // then `fill` bytes. `type` must be a type of `market`.
  Packet_Builder& skipped(Market market, char type, char fill = 0);
  // `type` followed by length - 1 bytes of `fill`, whatever the market says.
  Packet_Builder& filled(char type, std::size_t length, char fill = 0);
  Packet_Builder& raw(std::string_view bytes);
  Packet_Builder& append(const std::vector<char>& bytes);

  const std::vector<char>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

}  // namespace wj::feed

#endif
