// Field conversions shared by the converters of both markets: prices,
// scaled values, bit-for-bit copies and the ten-level book.
#ifndef WJ2RV_LEVEL2_DECODE_FEED_FIELDS_H
#define WJ2RV_LEVEL2_DECODE_FEED_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode/load_le.h"
#include "wj2rv_level2.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define WJ_HAVE_SSE2 1
#endif

namespace wj::decode {

// A price is the unsigned 32-bit thousandths divided by 1000.0, correctly
// rounded. It is computed without a division, as x * high + x * low, where
// high is 1/1000 to 21 significant bits and low the rest of 1/1000, rounded:
//
// - x (at most 32 bits) times high (21 bits) fits 53 bits: exact.
// - x * low is below 2^-22 of the result and rounded once: off by less than
//   2^-75 of the result. low is within 2^-86 of 1/1000 - high: less than
//   2^-76 of the result. The sum before its one rounding is thus within 2^-74
//   of x/1000, relative.
// - x/1000 is never closer than 1/250 ulp (over 2^-61, relative) to a point
//   halfway between two doubles: 1000 times that distance in half ulps is
//   x * 2^k - 1000 (2m + 1) for integers m and k >= 32, a non-zero multiple
//   of 8. When x/1000 is itself a double, the sum is within 2^-74 of it.
//
// So the sum rounds to the same double as x / 1000.0, for every x; a fused
// multiply-add, where the compiler contracts to one, only makes the sum more
// exact. bench/price_check runs every 32-bit input through each of the
// functions below against x / 1000.0.
inline constexpr double thousandth_high = 0x1.0624ep-10;
inline constexpr double thousandth_low = -0x1.6872b020c49bap-33;
static_assert(thousandth_high + thousandth_low == 1 / 1000.0);

// A price: the unsigned 32-bit thousandths at p, divided by 1000.0.
inline double feed_price(const char* p) noexcept {
  const double x = load_le<std::uint32_t>(p);
  return x * thousandth_high + x * thousandth_low;
}

// The unsigned 32-bit value at p, multiplied by 1000.0.
inline double feed_scaled(const char* p) noexcept { return load_le<std::uint32_t>(p) * 1000.0; }

// Stores the 8 bytes at p in the double at `field_offset` of `record`, bit for
// bit (never through a floating-point value, which could quiet a NaN).
inline void copy_double_bits(ExtHqRecord& record, std::size_t field_offset,
                             const char* p) noexcept {
  const std::uint64_t bits = load_le<std::uint64_t>(p);
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + field_offset, &bits, sizeof bits);
}

// A feed level: price (unsigned 32-bit thousandths) then quantity (64-bit).
inline constexpr std::size_t feed_level_size = 12;
inline constexpr std::size_t feed_level_price = 0;
inline constexpr std::size_t feed_level_quantity = 4;
inline constexpr std::size_t book_depth = 10;

#if defined(WJ_HAVE_SSE2)
// The prices at a and b in the two lanes: each integer becomes its double
// exactly (2^52 + x has x in its low mantissa bits), then x * high + x * low.
inline __m128d feed_prices_sse2(const char* a, const char* b) noexcept {
  constexpr long long two_52_bits = 0x4330000000000000;
  const __m128i x =
      _mm_unpacklo_epi64(_mm_cvtsi32_si128(static_cast<int>(load_le<std::uint32_t>(a))),
                         _mm_cvtsi32_si128(static_cast<int>(load_le<std::uint32_t>(b))));
  const __m128d value = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(x, _mm_set1_epi64x(two_52_bits))),
                                   _mm_set1_pd(4503599627370496.0));
  return _mm_add_pd(_mm_mul_pd(value, _mm_set1_pd(thousandth_high)),
                    _mm_mul_pd(value, _mm_set1_pd(thousandth_low)));
}
#endif

// Two prices at once, each as feed_price gives it. Returned by value: the
// record's doubles are only 4-byte aligned, so nothing may store through a
// pointer to them.
struct PricePair {
  double a;
  double b;
};

inline PricePair feed_price_pair(const char* a, const char* b) noexcept {
#if defined(WJ_HAVE_SSE2)
  PricePair pair;
  _mm_storeu_pd(&pair.a, feed_prices_sse2(a, b));
  return pair;
#else
  return {feed_price(a), feed_price(b)};
#endif
}

// Converts the ten consecutive feed levels at `levels` (120 bytes) into `side`.
inline void convert_book_side(BookLevel (&side)[book_depth], const char* levels) noexcept {
  static_assert(book_depth % 2 == 0);
#if defined(WJ_HAVE_SSE2)
  static_assert(sizeof(BookLevel) == 16 && offsetof(BookLevel, quantity) == 8);
  // Two levels a step, each written whole (price, then the quantity's bits)
  // by one 16-byte store.
  auto* out = reinterpret_cast<unsigned char*>(side);
  for (std::size_t i = 0; i < book_depth; i += 2) {
    const char* level = levels + i * feed_level_size;
    const char* next = level + feed_level_size;
    const __m128d prices = feed_prices_sse2(level + feed_level_price, next + feed_level_price);
    const __m128d quantities = _mm_castsi128_pd(_mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(level + feed_level_quantity)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(next + feed_level_quantity))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * sizeof(BookLevel)),
                     _mm_castpd_si128(_mm_unpacklo_pd(prices, quantities)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i + 1) * sizeof(BookLevel)),
                     _mm_castpd_si128(_mm_unpackhi_pd(prices, quantities)));
  }
#else
  for (std::size_t i = 0; i < book_depth; ++i) {
    const char* level = levels + i * feed_level_size;
    side[i].price = feed_price(level + feed_level_price);
    side[i].quantity = load_le<std::int64_t>(level + feed_level_quantity);
  }
#endif
}

}  // namespace wj::decode

#endif
