#include "record_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace wj::tools {
namespace {

// Offsets of the fields a line shows, from the public layout.
constexpr std::size_t hq_date_offset = offsetof(ExtHqRecord, hq_date);
constexpr std::size_t hq_time_offset = offsetof(ExtHqRecord, hq_time);
constexpr std::size_t id_offset = offsetof(ExtHqRecord, ID);
constexpr std::size_t id_size = sizeof(ExtHqRecord::ID);
constexpr std::size_t market_flag_offset = offsetof(ExtHqRecord, market_flag);
constexpr std::size_t px1_offset = offsetof(ExtHqRecord, px1);
constexpr std::size_t px2_offset = offsetof(ExtHqRecord, px2);
constexpr std::size_t px3_offset = offsetof(ExtHqRecord, px3);
constexpr std::size_t px4_offset = offsetof(ExtHqRecord, px4);
constexpr std::size_t total1_offset = offsetof(ExtHqRecord, total1);
constexpr std::size_t total2_offset = offsetof(ExtHqRecord, total2);
constexpr std::size_t side1_offset = offsetof(ExtHqRecord, side1);
constexpr std::size_t side2_offset = offsetof(ExtHqRecord, side2);
constexpr std::size_t scaled_offset = offsetof(ExtHqRecord, scaled);
constexpr std::size_t count_field_offset = offsetof(ExtHqRecord, count_field);
constexpr std::size_t level_size = sizeof(BookLevel);
constexpr std::size_t level_price_offset = offsetof(BookLevel, price);
constexpr std::size_t level_quantity_offset = offsetof(BookLevel, quantity);
constexpr int book_depth = 10;

// The offsets this file reads are those the record's layout documents.
static_assert(sizeof(ExtHqRecord) == record_size);
static_assert(std::is_trivially_copyable_v<ExtHqRecord>);
// Literal numbers on purpose: the bytes come from outside the program, so a field added or
// repacked in the struct must fail here.
static_assert(hq_date_offset == 4 && hq_time_offset == 8 && id_offset == 12 && id_size == 8);
static_assert(market_flag_offset == 49 && px1_offset == 52 && px2_offset == 68);
static_assert(px3_offset == 76 && px4_offset == 84 && total1_offset == 92);
static_assert(total2_offset == 100 && side1_offset == 108 && side2_offset == 268);
static_assert(scaled_offset == 436 && count_field_offset == 444);
static_assert(level_size == 16 && level_price_offset == 0 && level_quantity_offset == 8);
// Ten levels of 16 bytes make 160, so side1 runs from 108 up to side2 at 268. The clamp in
// append_record_text relies on this size.
static_assert(sizeof(ExtHqRecord::side1) == book_depth * level_size);

// A little-endian T from the sizeof(T) bytes at `p`.
template <class T>
T load_le(const unsigned char* p) {
  // The bytes are copied rather than read through a cast pointer because fields such as px1 at
  // offset 52 are not on an 8-byte boundary, and the record itself may start anywhere.
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

void append_int(std::string& out, std::int64_t value) {
  // The longest 64-bit value, the most negative one, takes 20 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value) {
  // Fixed notation for values of at most 15 integer digits keeps the buffer
  // small; anything larger or not finite takes the shortest round-trip form.
  char buffer[64];
  std::to_chars_result result;
  // NaN fails the isfinite test and so never reaches the fixed form. 10.5 prints as "10.500",
  // while 1e15 takes the other branch and prints as "1e+15".
  if (std::isfinite(value) && std::fabs(value) < 1e15) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  if (result.ec == std::errc{}) {
    out.append(buffer, result.ptr);
  } else {
    out += '?';
  }
}

// Needs a value below 100, since a larger one would give a character past '9'. 9 becomes "09".
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

void append_id(std::string& out, const unsigned char* id) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // An ID that fills all eight bytes has no NUL, so the size bound has to be tested before the
  // byte is read.
  for (std::size_t i = 0; i < id_size && id[i] != 0; ++i) {
    const unsigned char c = id[i];
    // The backslash is escaped too, so that a "\x" in the output can only be the start of an
    // escape. A byte 0xb4 comes out as the four characters \xb4.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  // `out` may already hold earlier text, so emptiness is judged by whether it grew, not by its
  // size.
  if (out.size() == start) out += '-';
}

void append_time(std::string& out, std::int32_t stored) {
  // The field holds HHMMSS x 10000 kept to 32 bits: clock times from
  // 21:47:49 on read as negative when taken as signed, so read it unsigned.
  const std::uint32_t value = static_cast<std::uint32_t>(stored);
  // For 09:30:00 the field holds 930000000, which gives 93000 here, then 9, 30 and 0. For 21:47:49
  // it holds 2147490000, stored as -2147477296, and the unsigned cast restores it. The latest
  // time, 2359590000, still fits 32 bits.
  const std::uint32_t hhmmss = value / 10000;
  const unsigned hours = hhmmss / 10000;
  const unsigned minutes = hhmmss / 100 % 100;
  const unsigned seconds = hhmmss % 100;
  // The remainder test catches values that would otherwise look like a time: 930000001 is shown as
  // "t?930000001", not as 09:30:00. No lower bounds are needed, as the parts are unsigned.
  if (value % 10000 != 0 || hours > 23 || minutes > 59 || seconds > 59) {
    out += "t?";
    append_int(out, stored);
    return;
  }
  append_two_digits(out, hours);
  out += ':';
  append_two_digits(out, minutes);
  out += ':';
  append_two_digits(out, seconds);
}

// Trusts `levels` to be within the book depth, which the caller has clamped. Two levels read "
// s1=[10.000x500 9.990x200]", and zero levels give empty brackets.
void append_side(std::string& out, std::string_view name, const unsigned char* side, int levels) {
  out += ' ';
  out += name;
  out += "=[";
  for (int i = 0; i < levels; ++i) {
    const unsigned char* level = side + static_cast<std::size_t>(i) * level_size;
    if (i > 0) out += ' ';
    append_double(out, load_le<double>(level + level_price_offset));
    out += 'x';
    append_int(out, load_le<std::int64_t>(level + level_quantity_offset));
  }
  out += ']';
}

void append_named_double(std::string& out, std::string_view name, double value) {
  out += ' ';
  out += name;
  out += '=';
  append_double(out, value);
}

// Takes 64 bits so that the one-byte flag and the 32-bit count widen to it without loss.
void append_named_int(std::string& out, std::string_view name, std::int64_t value) {
  out += ' ';
  out += name;
  out += '=';
  append_int(out, value);
}

}  // namespace

std::optional<decode::Market> record_market(const unsigned char* record) {
  const unsigned char* id = record + id_offset;
  if (id[0] != 'S') return std::nullopt;
  if (id[1] == 'H') return decode::Market::sh;
  if (id[1] == 'Z') return decode::Market::sz;
  return std::nullopt;
}

void append_record_text(std::string& out, const unsigned char* record, int levels) {
  // Without the upper bound an eleventh level of side1 would be read from the start of side2, and
  // one of side2 from the fields after it. A negative count becomes 0.
  levels = std::clamp(levels, 0, book_depth);
  append_id(out, record + id_offset);
  out += ' ';
  // The date is printed as the plain integer it is stored as, with no check that it is a real day.
  append_int(out, load_le<std::int32_t>(record + hq_date_offset));
  out += ' ';
  append_time(out, load_le<std::int32_t>(record + hq_time_offset));
  // The flag is one byte and goes through the integer helper, so it shows as a number and not as a
  // character.
  append_named_int(out, "mf", record[market_flag_offset]);
  append_named_double(out, "px1", load_le<double>(record + px1_offset));
  append_named_double(out, "px2", load_le<double>(record + px2_offset));
  append_named_double(out, "px3", load_le<double>(record + px3_offset));
  append_named_double(out, "px4", load_le<double>(record + px4_offset));
  append_named_double(out, "total1", load_le<double>(record + total1_offset));
  append_named_int(out, "total2", load_le<std::int64_t>(record + total2_offset));
  append_named_int(out, "count", load_le<std::int32_t>(record + count_field_offset));
  append_named_double(out, "scaled", load_le<double>(record + scaled_offset));
  append_side(out, "s1", record + side1_offset, levels);
  append_side(out, "s2", record + side2_offset, levels);
}

std::string record_text(const unsigned char* record, int levels) {
  std::string out;
  append_record_text(out, record, levels);
  return out;
}

}  // namespace wj::tools
