#include "receive/batch_slot_blocks.h"

#include <ace/Message_Block.h>

#include <new>
#include <typeinfo>

namespace wj::receive {

BatchSlotBlocks::~BatchSlotBlocks() { release_all(); }

void BatchSlotBlocks::release_all() noexcept {
  for (ACE_Data_Block*& block : blocks_) {
    if (block != nullptr) block->release();
    block = nullptr;
  }
}

bool BatchSlotBlocks::allocate() noexcept {
  for (ACE_Data_Block*& block : blocks_) {
    // Made as a read's block is, so that the two may be exchanged and either
    // released by whoever holds it last.
    auto* carrier = new (std::nothrow) ACE_Message_Block(DatagramBatch::slot_size);
    if (carrier != nullptr && carrier->data_block() != nullptr && carrier->base() != nullptr)
      block = carrier->replace_data_block(nullptr);
    delete carrier;
    if (block == nullptr) {
      release_all();
      return false;
    }
  }
  return true;
}

void BatchSlotBlocks::memory(char* (&slots)[DatagramBatch::slots]) const noexcept {
  for (unsigned i = 0; i < DatagramBatch::slots; ++i)
    slots[i] = blocks_[i] != nullptr ? blocks_[i]->base() : nullptr;
}

bool BatchSlotBlocks::exchange(unsigned slot, ACE_Message_Block& block,
                               DatagramBatch& batch) noexcept {
  if (slot >= DatagramBatch::slots || blocks_[slot] == nullptr) return false;
  ACE_Data_Block* const filled = blocks_[slot];
  ACE_Data_Block* const brought = block.data_block();
  if (brought == nullptr || typeid(*brought) != typeid(ACE_Data_Block) ||
      brought->reference_count() != 1 || (brought->flags() & ACE_Message_Block::DONT_DELETE) != 0 ||
      brought->size() != filled->size() ||
      brought->allocator_strategy() != filled->allocator_strategy() ||
      brought->data_block_allocator() != filled->data_block_allocator() ||
      brought->locking_strategy() != nullptr || block.rd_ptr() != brought->base() ||
      block.wr_ptr() != brought->base())
    return false;
  block.replace_data_block(filled);
  blocks_[slot] = brought;
  batch.use_slot_memory(slot, brought->base());
  return true;
}

}  // namespace wj::receive
