// The message blocks one receiver's reads go into. A busy feed completes a
// read per datagram; the block the last read gave back is kept and handed to
// the next one instead of a new block of read_block_size bytes each time.
#ifndef WJ2RV_LEVEL2_RECEIVE_READ_BLOCK_POOL_H
#define WJ2RV_LEVEL2_RECEIVE_READ_BLOCK_POOL_H

#include <cstddef>

class ACE_Message_Block;

namespace wj::receive {

class ReadBlockPool {
 public:
  explicit ReadBlockPool(std::size_t block_size) : block_size_(block_size) {}
  // Releases the spare block, if any.
  ~ReadBlockPool();

  ReadBlockPool(const ReadBlockPool&) = delete;
  ReadBlockPool& operator=(const ReadBlockPool&) = delete;

  // An empty block with block_size bytes of space: the spare if there is
  // one, a new one otherwise; null when memory ran out.
  ACE_Message_Block* take() noexcept;

  // Takes back a block that `take` handed out (null: nothing). It becomes
  // the spare when there is none yet and nothing else refers to it; it is
  // released otherwise.
  void give_back(ACE_Message_Block* block) noexcept;

  // Off: no block is kept, every take allocates one (as a receiver does
  // whose every read must find memory anew); on by default.
  void keep_spare(bool keep) noexcept;

 private:
  std::size_t block_size_;
  ACE_Message_Block* spare_ = nullptr;
  bool keep_ = true;
};

}  // namespace wj::receive

#endif
