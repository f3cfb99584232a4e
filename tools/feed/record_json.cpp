/*
 * Builds a record's JSON text by appending to the caller's string, leaving what is already there.
 * append_record_json writes the opening brace, then follows each key call with one value helper.
 * The key helper looks at the last character written to decide on a comma, so a brace or a
 * finished value must come before it.
 */
#include "record_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace wj::tools {
namespace {

void append_int(std::string& out, std::int64_t value) {
  // An int64 needs at most 20 characters, sign included; to_chars writes no terminator, so
  // result.ptr marks the end.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void key(std::string& out, const char* name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void append_time(std::string& out, std::int32_t stored) {
  // Unsigned division keeps the parts from going negative: 930000000 gives hhmmss 93000, then 9,
  // 30 and 0.
  const auto value = static_cast<std::uint32_t>(stored);
  const std::uint32_t hhmmss = value / 10000;
  const std::uint32_t h = hhmmss / 10000, m = hhmmss / 100 % 100, s = hhmmss % 100;
  if (value % 10000 != 0 || h > 23 || m > 59 || s > 59) {
    out += "null";
    return;
  }
  const char text[] = {'"', static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10),
                       ':', static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10),
                       ':', static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10),
                       '"'};
  out.append(text, sizeof text);
}

// The array reference accepts exactly ten levels, checked at compile time.
void append_side(std::string& out, const BookLevel (&side)[10]) {
  out += '[';
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ',';
    out += '[';
    append_double(out, side[i].price);
    out += ',';
    append_int(out, side[i].quantity);
    out += ']';
  }
  out += ']';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  out += '"';
}

void append_record_json(std::string& out, const ExtHqRecord& r) {
  out += '{';
  key(out, "id");
  // strnlen stops at the array's end when no zero byte ends the ID.
  append_json_string(out, std::string_view(r.ID, strnlen(r.ID, sizeof r.ID)));
  key(out, "hq_date");
  append_int(out, r.hq_date);
  key(out, "hq_time");
  append_int(out, r.hq_time);
  key(out, "time");
  append_time(out, r.hq_time);
  key(out, "market_flag");
  append_int(out, r.market_flag);
  key(out, "px1");
  append_double(out, r.px1);
  key(out, "px2");
  append_double(out, r.px2);
  key(out, "px3");
  append_double(out, r.px3);
  key(out, "px4");
  append_double(out, r.px4);
  key(out, "total1");
  append_double(out, r.total1);
  key(out, "total2");
  append_int(out, r.total2);
  key(out, "count_field");
  append_int(out, r.count_field);
  key(out, "scaled");
  append_double(out, r.scaled);
  key(out, "side1");
  append_side(out, r.side1);
  key(out, "side2");
  append_side(out, r.side2);
  out += '}';
}

}  // namespace wj::tools
