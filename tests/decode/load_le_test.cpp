// Little-endian fields read from unaligned bytes.
#include "decode/load_le.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace wj::test {
namespace {

TEST(LoadLe, ReadsUnalignedLittleEndianFields) {
  const char bytes[] = {'\x00', '\x78', '\x56', '\x34', '\x12', '\xf0', '\xde', '\xbc',
                        '\x9a', '\x00', '\x00', '\xc0', '\x3f', '\xfe', '\xff', '\xff',
                        '\xff', '\xff', '\xff', '\xff', '\xff', '\x00', '\x00', '\x00',
                        '\x00', '\x00', '\x00', '\xf8', '\xbf'};
  EXPECT_EQ(decode::load_le<std::uint32_t>(bytes + 1), 0x12345678u);
  EXPECT_EQ(decode::load_le<std::uint64_t>(bytes + 1), 0x9abcdef012345678u);
  EXPECT_EQ(decode::load_le<std::int32_t>(bytes + 5), static_cast<std::int32_t>(0x9abcdef0u));
  EXPECT_EQ(decode::load_le<float>(bytes + 9), 1.5f);
  EXPECT_EQ(decode::load_le<std::int64_t>(bytes + 13), -2);
  EXPECT_EQ(decode::load_le<double>(bytes + 21), -1.5);
}

}  // namespace
}  // namespace wj::test
