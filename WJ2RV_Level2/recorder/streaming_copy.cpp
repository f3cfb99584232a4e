#include "recorder/streaming_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wj::recorder {

namespace {

constexpr std::size_t line = 64;
// Below a few lines the fences and partial lines cost more than they save.
constexpr std::size_t smallest_streamed = 4 * line;

}  // namespace

void copy_streaming(char* to, const char* from, std::size_t size) noexcept {
#if defined(__SSE2__)
  if (size >= smallest_streamed) {
    // The partial line in front goes through the cache; whole lines after it
    // are streamed, 16 bytes a store, from wherever the source lies.
    const std::size_t head =
        (line - (reinterpret_cast<std::uintptr_t>(to) & (line - 1))) & (line - 1);
    std::memcpy(to, from, head);
    to += head;
    from += head;
    size -= head;
    for (; size >= line; size -= line, to += line, from += line) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
  }
#endif
  std::memcpy(to, from, size);
}

void settle_streaming_copies() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace wj::recorder
