#include "loopback_datagram.h"

#include <cstdio>
#include <ctime>

#include "feed_encoder.h"

namespace bench {

using wj::decode::Market;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ns(std::uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  ::nanosleep(&ts, nullptr);
}

namespace {

// The stamp lands at 19 + 28 = 47 for SH and 19 + 36 = 55 for SZ.
constexpr std::size_t header_and_clock = 9 + 10;
constexpr std::size_t sh_book_total2 = 28;
constexpr std::size_t sz_book_total2 = 36;

// Book number n of the datagram, its code starting with `lead`.
template <class Book>
void fill_book(Book& b, std::size_t n, char lead) {
  char code[7];
  // Six characters and the terminator fill the array: lead '6' with n = 12 gives "600012".
  std::snprintf(code, sizeof code, "%c%05zu", lead, n);
  b.code = wj::feed::make_code(code);
  b.px1 = 10000 + static_cast<std::uint32_t>(n);
  b.px2 = b.px1 - 10;
  b.px3 = b.px1 + 30;
  b.px4 = b.px1 - 40;
  // For n = 0, side1 falls 9990, 9980, ... and side2 rises 10010, 10020, ...
  for (std::size_t i = 0; i < b.side1.size(); ++i) {
    b.side1[i] = {b.px1 - 10 * static_cast<std::uint32_t>(i + 1),
                  100 * static_cast<std::int64_t>(i + 1)};
    b.side2[i] = {b.px1 + 10 * static_cast<std::uint32_t>(i + 1),
                  200 * static_cast<std::int64_t>(i + 1)};
  }
}

}  // namespace

std::size_t stamp_offset(Market market) {
  return header_and_clock + (market == Market::sh ? sh_book_total2 : sz_book_total2);
}

std::vector<char> make_datagram(Market market, std::size_t size, std::size_t* records) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::int32_t date =
      (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  // 09:30:05 becomes 93005.
  const auto hhmmss =
      static_cast<std::uint32_t>(local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec);
  wj::feed::PacketBuilder p;
  p.header().clock(market, date, hhmmss);
  const std::size_t length = wj::feed::record_length(market, '2');
  std::size_t n = 0;
  while (p.size() + length <= size) {
    if (market == Market::sh) {
      wj::feed::ShBook b;
      fill_book(b, n, '6');
      p.record(b);
    } else {
      wj::feed::SzBook b;
      fill_book(b, n, '0');
      p.record(b);
    }
    ++n;
  }
  std::vector<char> bytes = p.bytes();
  // This fixes the length at `size`, whatever the loop left over.
  bytes.resize(size, '0');
  if (records != nullptr) *records = n;
  return bytes;
}

}  // namespace bench
