// The memory of a socket's batch slots held as ACE data blocks, so that a
// read can take the slot its datagram landed in instead of a copy: the
// read's message block is given the slot's data block, and the slot the
// data block the read brought, for later refills. For a busy feed that is
// 15 copies of every 16 datagrams saved, and the cache lines they touched.
#ifndef WJ2RV_LEVEL2_RECEIVE_BATCH_SLOT_BLOCKS_H
#define WJ2RV_LEVEL2_RECEIVE_BATCH_SLOT_BLOCKS_H

#include "receive/datagram_batch.h"

class ACE_Data_Block;
class ACE_Message_Block;

namespace wj::receive {

class BatchSlotBlocks {
 public:
  BatchSlotBlocks() = default;
  ~BatchSlotBlocks();
  BatchSlotBlocks(const BatchSlotBlocks&) = delete;
  BatchSlotBlocks& operator=(const BatchSlotBlocks&) = delete;

  // Takes one data block of DatagramBatch::slot_size bytes for every slot,
  // as ACE_Message_Block(size) makes them; false, with nothing kept, when
  // memory ran short. Nothrow.
  bool allocate() noexcept;
  // Where each slot's datagram goes, for the batch's constructor.
  void memory(char* (&slots)[DatagramBatch::slots]) const noexcept;

  // Gives `block`, a read's block whose free space starts at its data's
  // base, the data block of `slot`, which holds that read's datagram at its
  // base, and makes the read's data block `batch`'s memory for the slot.
  // False, with nothing changed, when the read's data block is not one that
  // may change hands: shared, of another size, kind or allocator, holding
  // its owner's own memory, or not to be written from its start.
  bool exchange(unsigned slot, ACE_Message_Block& block, DatagramBatch& batch) noexcept;

 private:
  void release_all() noexcept;

  ACE_Data_Block* blocks_[DatagramBatch::slots] = {};
};

}  // namespace wj::receive

#endif
