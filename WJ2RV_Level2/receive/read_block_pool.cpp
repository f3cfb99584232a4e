#include "receive/read_block_pool.h"

#include <ace/Message_Block.h>

#include <new>

namespace wj::receive {

ReadBlockPool::~ReadBlockPool() { keep_spare(false); }

ACE_Message_Block* ReadBlockPool::take() noexcept {
  if (spare_ != nullptr) {
    ACE_Message_Block* block = spare_;
    spare_ = nullptr;
    return block;
  }
  auto* block = new (std::nothrow) ACE_Message_Block(block_size_);
  // A block whose data could not be allocated has no data block at all.
  if (block == nullptr || block->data_block() == nullptr || block->base() == nullptr) {
    delete block;
    return nullptr;
  }
  return block;
}

void ReadBlockPool::give_back(ACE_Message_Block* block) noexcept {
  if (block == nullptr) return;
  // Only a block wholly this pool's is kept: one of its own size, not
  // chained, and that nobody else holds a reference to.
  const bool reusable = keep_ && spare_ == nullptr && block->cont() == nullptr &&
                        block->reference_count() == 1 && block->size() == block_size_;
  if (!reusable) {
    block->release();
    return;
  }
  block->reset();
  spare_ = block;
}

void ReadBlockPool::keep_spare(bool keep) noexcept {
  keep_ = keep;
  if (keep_ || spare_ == nullptr) return;
  spare_->release();
  spare_ = nullptr;
}

}  // namespace wj::receive
