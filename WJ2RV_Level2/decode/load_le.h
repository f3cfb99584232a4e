// Reading little-endian fields of the feed's packed records.
#ifndef WJ2RV_LEVEL2_DECODE_LOAD_LE_H
#define WJ2RV_LEVEL2_DECODE_LOAD_LE_H

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace wj::decode {

// The sizeof(T) bytes at p, least significant first, as a T. p needs no
// alignment; the caller guarantees that all sizeof(T) bytes are readable.
// Floating-point types are read as their IEEE bit patterns.
template <class T>
T load_le(const char* p) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && std::is_arithmetic_v<T>);
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    std::reverse(bytes, bytes + sizeof(T));
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace wj::decode

#endif
