// Datagrams taken from a socket many at a time: one recvmmsg fills up to
// `slots` slots, each large enough for any IPv4 UDP datagram, so that a
// datagram's true length is always known; beside each come its sender and
// the kernel's facts from its control data. Plain POSIX, no ACE: the Linux
// proactor serves its reads from it.
#ifndef WJ2RV_LEVEL2_RECEIVE_DATAGRAM_BATCH_H
#define WJ2RV_LEVEL2_RECEIVE_DATAGRAM_BATCH_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/datagram_facts.h"

namespace wj::receive {

// The receive time, drop count and destination in a datagram's control data
// (SCM_TIMESTAMPNS, SO_RXQ_OVFL, IP_PKTINFO), if any; reads nothing outside
// the control data `header` names.
decode::DatagramFacts parse_datagram_facts(msghdr& header) noexcept;

// The IPv4 sender named by `address` (`length` bytes, as recvmsg left them)
// into `info`; an address of another family or length leaves it unknown.
void note_sender(const void* address, socklen_t length, decode::DatagramFacts& info) noexcept;

class DatagramBatch {
 public:
  static constexpr unsigned slots = 16;
  static constexpr std::size_t slot_size = 65536;
  // Slots start a page and a cache line apart beyond their size: at a plain
  // 64 KiB stride the same line of every slot falls into one cache set,
  // and a batch of large datagrams evicts itself before it is copied out.
  static constexpr std::size_t slot_stride = slot_size + 4096 + 64;

  // One datagram of the batch. `bytes` stays valid until the next refill.
  struct Datagram {
    unsigned slot;  // where it lies; `slots` for the refill's first slot (FirstSlot)
    const char* bytes;
    std::size_t length;          // as received, at most its slot's size
    bool truncated;              // longer than its slot (MSG_TRUNC)
    const sockaddr_in* from;     // as recvmmsg filled it
    decode::DatagramFacts info;  // its sender and the kernel's facts
  };

  // The slots' memory is taken here, nothrow: usable() is false without it.
  DatagramBatch() noexcept;
  // Slots in memory of the caller's, slot_size bytes each, which must stay
  // valid until the batch is gone or the slot is given other memory.
  explicit DatagramBatch(char* const (&memory)[slots]) noexcept;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  bool usable() const noexcept { return slot_memory_[0] != nullptr; }

  // Later refills put slot `slot`'s datagram into `memory` (slot_size bytes,
  // valid as above). A caller that takes a datagram's memory over, instead
  // of copying the datagram out, gives its slot other memory this way.
  void use_slot_memory(unsigned slot, char* memory) noexcept {
    slot_memory_[slot] = memory;
    // The first slot's is set at each refill (FirstSlot or not).
    iov_[slot].iov_base = memory;
  }

  bool empty() const noexcept { return count_ == 0; }

  // Where the first datagram of a refill goes instead of its slot: the block
  // of the read it is for, so that it needs no copy.
  struct FirstSlot {
    void* bytes;
    std::size_t size;
    void* from;  // room for a sockaddr_in
  };

  // Takes what the socket `fd` holds, up to `slots` datagrams, without
  // waiting; the batch must be empty. With `first`, the first datagram lands
  // there (take() then hands out `first.bytes` and `first.from`; they must
  // stay valid until it has). Returns the count, or -1 with errno set
  // (EAGAIN: nothing there). A count below `slots` shows the socket's queue
  // ran dry.
  int refill(int fd, const FirstSlot* first = nullptr) noexcept;

  // The oldest datagram not taken yet; the batch must not be empty.
  Datagram take() noexcept;

 private:
  void set_up(char* const (&memory)[slots]) noexcept;

  std::unique_ptr<char[]> storage_;  // null when the slots are the caller's
  char* slot_memory_[slots] = {};
  mmsghdr msgs_[slots];
  iovec iov_[slots];
  sockaddr_in from_[slots];
  // Room for a receive time, a drop count and a destination per datagram.
  alignas(cmsghdr) char control_[slots][CMSG_SPACE(sizeof(timespec)) +
                                        CMSG_SPACE(sizeof(std::uint32_t)) +
                                        CMSG_SPACE(sizeof(in_pktinfo))];
  unsigned head_ = 0;
  unsigned count_ = 0;
  bool first_given_ = false;  // the last refill's first datagram is in a FirstSlot
  unsigned written_ = 0;      // slots whose headers the last refill's call may have written
};

}  // namespace wj::receive

#endif
