// Fuzz target: the profile reader (zqtsvr.ini) over a file's bytes, with
// both functions, a section and key taken from the input and a buffer of
// every size from 1 up. The input is
//   <2 bytes: buffer size - 1, little-endian, modulo 4096><section>\0<key>\0<file bytes>
// (a missing part is empty). The file's bytes and the buffer are exactly
// sized heap copies, so the address sanitizer sees any read or write past
// them; the reader's contract is checked too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace {

// The text up to the next zero byte (or the end), and past it.
std::string take_name(const std::uint8_t*& data, std::size_t& size) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - data) : size;
  std::string name(reinterpret_cast<const char*>(data), length);
  const std::size_t used = end != nullptr ? length + 1 : length;
  data += used;
  size -= used;
  return name;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = 1 + ((data[0] | std::size_t{data[1]} << 8) % 4096);
  data += 2;
  size -= 2;
  const std::string section = take_name(data, size);
  const std::string key = take_name(data, size);

  const std::unique_ptr<char[]> file(new char[size]);
  if (size != 0) std::memcpy(file.get(), data, size);
  wj::platform::Profile profile;
  check(profile.assign(file.get(), size));

  const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  const std::size_t copied = wj::platform::read_profile_string(
      section.c_str(), key.c_str(), "default 'x' ", buffer.get(), buffer_size, profile);
  check(copied < buffer_size);
  check(buffer[copied] == '\0');
  check(std::strlen(buffer.get()) == copied);

  const std::int32_t value =
      wj::platform::read_profile_int(section.c_str(), key.c_str(), 4242, profile);
  // Missing or empty: the default; else the text's leading integer.
  char text[256];
  if (wj::platform::read_profile_string(section.c_str(), key.c_str(), "", text, sizeof text,
                                        profile) == 0)
    check(value == 4242);
  return 0;
}
