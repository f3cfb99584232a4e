// One ExtHqRecord as a JSON object on one line, every field named.
#ifndef WJ_TOOLS_FEED_RECORD_JSON_H
#define WJ_TOOLS_FEED_RECORD_JSON_H

#include <string>
#include <string_view>

#include "wj2rv_level2.h"

namespace wj::tools {

// Appends (without a newline):
//   {"id":"SH600000","hq_date":20240102,"hq_time":-1294967296,"time":"09:30:00",
//    "market_flag":0,"px1":10.35,"px2":...,"px3":...,"px4":...,"total1":...,
//    "total2":...,"count_field":...,"scaled":...,"side1":[[price,quantity],...x10],
//    "side2":[...]}
// "id" holds the ID's bytes up to its first zero; each byte stands for the
// code point of its value, written \u00XX outside printable ASCII. hq_time is
// the stored 32-bit value; "time" its reading as HH:MM:SS, or null when it is
// no clock time. Doubles are written in the shortest form that reads back to
// the same value; a value that is not finite as null.
void append_record_json(std::string& out, const ExtHqRecord& record);

// Appends `text` as a JSON string, quotes included, each byte as above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace wj::tools

#endif
