// The receiver's read blocks: which blocks given back are kept for the next
// read, and that a kept block comes back empty and whole. While allocations
// fail, a take succeeds only with a kept block.
#include "receive/read_block_pool.h"

#include <ace/Message_Block.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "failing_allocations.h"

namespace {

using wj::receive::ReadBlockPool;
using wj::test::FailingAllocations;

constexpr std::size_t block_size = 65536;

// Takes a block from `pool` while every allocation fails.
ACE_Message_Block* take_without_memory(ReadBlockPool& pool) {
  FailingAllocations none_to_be_had;
  return pool.take();
}

TEST(ReadBlockPool, BlockGivenBackIsTheNextOneTakenEmptyAndWhole) {
  ReadBlockPool pool(block_size);
  ACE_Message_Block* first = pool.take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->space(), block_size);
  // A completed read: bytes written, some of them consumed.
  std::memset(first->wr_ptr(), 'x', 1400);
  first->wr_ptr(1400);
  first->rd_ptr(100);
  pool.give_back(first);

  ACE_Message_Block* again = take_without_memory(pool);
  ASSERT_EQ(again, first);
  EXPECT_EQ(again->length(), 0u);
  EXPECT_EQ(again->space(), block_size);
  EXPECT_EQ(again->rd_ptr(), again->base());
  // The spare was handed out: the next take needs memory.
  EXPECT_EQ(take_without_memory(pool), nullptr);
  pool.give_back(again);
}

// Ways a block comes back; whether a take without memory then finds it.
struct GivenBack {
  const char* name;
  void (*give)(ReadBlockPool& pool);
  bool kept;
};

void PrintTo(const GivenBack& c, std::ostream* out) { *out << c.name; }

const GivenBack given_back[] = {
    {"its_own_block", [](ReadBlockPool& p) { p.give_back(p.take()); }, true},
    {"nothing", [](ReadBlockPool& p) { p.give_back(nullptr); }, false},
    {"a_block_another_holder_still_refers_to",
     [](ReadBlockPool& p) {
       ACE_Message_Block* block = p.take();
       ACE_Message_Block* other = block->duplicate();
       p.give_back(block);
       other->release();
     },
     false},
    {"a_block_of_another_size",
     [](ReadBlockPool& p) { p.give_back(new ACE_Message_Block(block_size / 2)); }, false},
    {"a_chained_block",
     [](ReadBlockPool& p) {
       ACE_Message_Block* block = p.take();
       block->cont(new ACE_Message_Block(16));
       p.give_back(block);
     },
     false},
    {"a_block_while_not_keeping_spares",
     [](ReadBlockPool& p) {
       p.keep_spare(false);
       p.give_back(p.take());
     },
     false},
};

class ReadBlockPoolGivenBack : public ::testing::TestWithParam<GivenBack> {};

TEST_P(ReadBlockPoolGivenBack, IsKeptOnlyWhenWhollyThePoolsOwn) {
  ReadBlockPool pool(block_size);
  GetParam().give(pool);
  ACE_Message_Block* taken = take_without_memory(pool);
  EXPECT_EQ(taken != nullptr, GetParam().kept);
  if (taken != nullptr) {
    EXPECT_EQ(taken->space(), block_size);
    taken->release();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBlockPoolGivenBack, ::testing::ValuesIn(given_back),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadBlockPool, KeepsOneSpareAndReleasesTheRestAndItWhenToldOrDestroyed) {
  ReadBlockPool pool(block_size);
  ACE_Message_Block* a = pool.take();
  ACE_Message_Block* b = pool.take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  pool.give_back(a);
  pool.give_back(b);  // one spare already: released
  ACE_Message_Block* spare = take_without_memory(pool);
  EXPECT_EQ(spare, a);
  EXPECT_EQ(take_without_memory(pool), nullptr);
  pool.give_back(spare);
  pool.keep_spare(false);  // the spare is released at once
  EXPECT_EQ(take_without_memory(pool), nullptr);
  pool.keep_spare(true);
  pool.give_back(pool.take());
  // The destructor releases the spare (asan's leak check sees it).
}

}  // namespace
