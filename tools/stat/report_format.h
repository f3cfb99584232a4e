// Small pieces the reports of a snapshot share: printf-style appending and
// the markets' names.
#ifndef WJ_TOOLS_STAT_REPORT_FORMAT_H
#define WJ_TOOLS_STAT_REPORT_FORMAT_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "wj2rv_stats.h"

namespace wj::stat {

inline constexpr const char* market_label[WJ_STATS_MARKETS] = {"sh", "sz"};

// Appends the formatted text to `out`, cut at 511 bytes.
inline void append_format(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void append_format(std::string& out, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
}

// A text field of the file up to its zero, or to its end in a damaged file.
template <std::size_t N>
std::string field_string(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace wj::stat

#endif
