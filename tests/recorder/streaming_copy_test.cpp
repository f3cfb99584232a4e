// The ring's streaming copy: the same bytes as memcpy for every size and
// alignment of either side, and not a byte written outside the destination.
#include "recorder/streaming_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wj::recorder {
namespace {

struct CopyCase {
  std::size_t size;
  std::size_t to_offset;    // from a 64-byte boundary
  std::size_t from_offset;  // likewise
};

TEST(StreamingCopy, CopiesExactlyTheBytesAsked) {
  constexpr unsigned char guard = 0xA5;
  const CopyCase cases[] = {
      {0, 0, 0},     {1, 63, 0},    {255, 1, 3},    {256, 0, 0},    {256, 1, 0},
      {257, 63, 17}, {319, 33, 7},  {320, 0, 1},    {1400, 0, 0},   {1400, 5, 11},
      {1400, 60, 2}, {3999, 16, 8}, {4000, 48, 63}, {4095, 31, 32}, {65507, 13, 61},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "size " << c.size << ", to +" << c.to_offset << ", from +" << c.from_offset);
    // Room for the offsets and a guard line on each side of the destination.
    std::vector<unsigned char> source(c.size + 128);
    std::vector<unsigned char> target(c.size + 256, guard);
    for (std::size_t i = 0; i < source.size(); ++i)
      source[i] = static_cast<unsigned char>(i * 7 + 1);
    auto line_after = [](unsigned char* p) {
      return p + (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
    };
    unsigned char* from = line_after(source.data()) + c.from_offset;
    unsigned char* to = line_after(target.data() + 64) + c.to_offset;
    if (from + c.size > source.data() + source.size()) from -= 64;
    ASSERT_LE(to + c.size + 1, target.data() + target.size());

    copy_streaming(reinterpret_cast<char*>(to), reinterpret_cast<const char*>(from), c.size);
    settle_streaming_copies();

    for (std::size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(to[i], from[i]) << "at byte " << i;
    }
    for (unsigned char* p = target.data(); p < to; ++p) {
      ASSERT_EQ(*p, guard) << "written " << (to - p) << " bytes before the destination";
    }
    for (unsigned char* p = to + c.size; p < target.data() + target.size(); ++p) {
      ASSERT_EQ(*p, guard) << "written " << (p - to - c.size) << " bytes past the destination";
    }
  }
}

}  // namespace
}  // namespace wj::recorder
