// A Proactor implementation for Linux that serves datagram reads by readiness.
//
// ACE's stock POSIX proactors sit on POSIX AIO: the signal proactor never
// completes a read issued with signal number 0, and the aio_suspend one tops
// out far below what one socket delivers. This one keeps ACE's interface and
// its completion path (ACE_Asynch_Read_Dgram::Result reaches
// ACE_Handler::handle_read_dgram through the result's complete), but does
// the I/O itself:
//
//   start_aio   tries to read at once; a datagram that is already queued
//               completes immediately (recv returns 1, as IOCP does),
//               otherwise the read waits on epoll. Each socket is known to
//               epoll once, edge-triggered, for as long as it has state
//               here, and is read until a short batch shows its queue ran
//               dry; after that a read waits for the next edge without
//               asking the socket again. Datagrams are taken up to 16 at a
//               time (recvmmsg): the first straight into the block of the
//               read it serves, the others into a buffer of the handle's and
//               copied into their reads' blocks, so a busy feed costs a
//               fraction of a system call per datagram and a quiet one a
//               wake-up and one recvmmsg. A read whose block is a plain
//               ACE_Message_Block of the slots' size takes the slot's data
//               block in exchange for its own instead of a copy
//               (batch_slot_blocks.h): its message block is the one it
//               issued, but the memory behind it may change.
//   handle_events
//               dispatches one completion per call. Without a time-out it
//               blocks until one has been dispatched.
//
// Each read completes with an InformedReadResult: the handler finds the
// datagram's sender there (from recvmmsg's msg_name, also as the result's
// remote_address, as IOCP's WSARecvFrom fills it on Windows) and, for a
// socket that asked for SO_TIMESTAMPNS, SO_RXQ_OVFL or IP_PKTINFO, the
// kernel's figures (receive_info_of).
// A datagram longer than the read's free space completes as a failed read
// (EMSGSIZE), as IOCP reports it, instead of handing on a silently cut packet.
// Only datagram reads are served: every other asynchronous operation fails to
// open with ENOTSUP. Timers and post_completion work as in ACE.
//
// Nothing here throws: a read, completion or wake-up that needs memory which
// is not to be had fails with ENOMEM instead (the queues allocate only when
// they outgrow their capacity, the handle's batch buffer once). A reader's
// results are used again from one read to the next rather than deleted after
// each completion, as ACE's own proactors do, so a receiver that issues its
// next read from its completion allocates nothing per datagram.
//
// Reads of one handle complete in the order they were issued, and take its
// datagrams in order. Cancelling a handle's reads also drops the datagrams
// already taken from its socket: cancel before closing a handle whose number
// may be reused. Any number of threads may call handle_events; each
// completion is dispatched once.
#ifndef WJ2RV_LEVEL2_LINUX_PROACTOR_H
#define WJ2RV_LEVEL2_LINUX_PROACTOR_H

#include <ace/POSIX_Proactor.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/receive_info.h"
#include "receive/batch_slot_blocks.h"
#include "receive/datagram_batch.h"
#include "receive/nothrow_ring.h"

namespace wj {

class ReusableReadResult;

class LinuxProactor : public ACE_POSIX_Proactor {
 public:
  LinuxProactor();
  ~LinuxProactor() override;

  LinuxProactor(const LinuxProactor&) = delete;
  LinuxProactor& operator=(const LinuxProactor&) = delete;

  // False when the epoll or wake-up descriptors could not be created; such a
  // proactor fails every operation.
  bool is_open() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

  int close() override;

  // Returns 1 when a completion was dispatched, 0 when wait_time passed
  // first, -1 on error.
  int handle_events(ACE_Time_Value& wait_time) override;
  int handle_events() override;

  // Queues `result` for dispatch. -1 (EBADF once closed, ENOMEM) when it
  // could not be: the caller keeps the result then, as with ACE's own
  // proactors (ACE's timer upcall deletes it).
  int post_completion(ACE_POSIX_Asynch_Result* result) override;
  // As ACE's, but a wake-up that could not be posted is deleted.
  int post_wakeup_completions(int how_many) override;
  int start_aio(ACE_POSIX_Asynch_Result* result, Opcode op) override;

  // Completes every read pending on `handle` with ECANCELED. Returns 0 when
  // reads were cancelled, 1 when none was pending.
  int cancel_aio(ACE_HANDLE handle) override;

  // A datagram read: its result, and the same as a ReusableReadResult when
  // it is one (null otherwise), whose completion hands it back to its reader
  // instead of deleting it.
  struct PendingRead {
    ACE_POSIX_Asynch_Read_Dgram_Result* result;
    ReusableReadResult* reusable;
  };

  // Issues a datagram read. Returns 1 when it completed at once (its
  // completion is queued; `*bytes_now`, if given, receives the byte count),
  // 0 when it is pending, -1 with errno set when it could not be issued (the
  // caller keeps the result).
  int start_read(const PendingRead& read, std::size_t* bytes_now);

  ACE_Asynch_Read_Dgram_Impl* create_asynch_read_dgram() override;

  // Not served here.
  ACE_Asynch_Read_Stream_Impl* create_asynch_read_stream() override;
  ACE_Asynch_Write_Stream_Impl* create_asynch_write_stream() override;
  ACE_Asynch_Read_File_Impl* create_asynch_read_file() override;
  ACE_Asynch_Write_File_Impl* create_asynch_write_file() override;
  ACE_Asynch_Write_Dgram_Impl* create_asynch_write_dgram() override;
  ACE_Asynch_Accept_Impl* create_asynch_accept() override;
  ACE_Asynch_Connect_Impl* create_asynch_connect() override;
  ACE_Asynch_Transmit_File_Impl* create_asynch_transmit_file() override;

 private:
  struct Completion {
    Completion() = default;
    Completion(ACE_POSIX_Asynch_Result* r, std::size_t n, u_long e)
        : result(r), reusable(nullptr), bytes(n), error(e) {}
    Completion(const PendingRead& r, std::size_t n, u_long e, ReceiveInfo i = ReceiveInfo{})
        : result(r.result), reusable(r.reusable), bytes(n), error(e), info(i) {}
    ACE_POSIX_Asynch_Result* result;
    ReusableReadResult* reusable;  // result as one, or null
    std::size_t bytes;
    u_long error;
    ReceiveInfo info;  // what the kernel said of the datagram, if anything
  };

  struct HandleState {
    HandleState();
    ~HandleState();
    HandleState(HandleState&&) noexcept;
    NothrowRing<PendingRead> reads;  // pending, oldest first
    bool registered = false;         // known to epoll
    // The socket may hold datagrams: no short batch since its last edge.
    bool readable = true;
    // The batch's slots, when they could be had as data blocks (outlives it).
    std::unique_ptr<BatchSlotBlocks> slot_blocks;
    std::unique_ptr<DatagramBatch> taken;  // allocated on first use
  };

  // no_memory: no room to queue the completion; nothing was taken.
  enum class Attempt { completed, would_block, failed, no_memory };

  // The handle's batch, made on first use; false without memory for one.
  static bool make_batch(HandleState& state);
  // Completes `read` with the handle's next datagram, if one is there; on
  // `completed` a completion has been queued.
  Attempt try_receive(HandleState& state, const PendingRead& read, std::size_t* bytes, int* error);
  // One recvmsg straight into the read's block, for reads with flags.
  Attempt receive_directly(HandleState& state, const PendingRead& read, std::size_t* bytes,
                           int* error);
  // A result that will not complete any more: handed back or deleted.
  static void discard(ACE_POSIX_Asynch_Result* result, ReusableReadResult* reusable);
  // Makes the socket known to epoll, edge-triggered, once; `rearm` asks
  // again for an edge of a registered one that is readable now.
  int watch(int fd, HandleState& state, bool rearm = false);
  // Waits up to timeout_ms (-1: forever) for readiness and turns ready
  // handles' pending reads into completions.
  void poll(int timeout_ms);
  void serve_ready_handle(int fd);
  // Wakes a thread blocked in epoll_wait, if any. Takes the lock.
  void wake();
  // Wakes one blocked in epoll_wait, known to be there.
  void signal_wake();
  int dispatch_one(int timeout_ms);

  std::mutex lock_;
  NothrowRing<Completion> completed_;
  std::unordered_map<int, HandleState> handles_;
  std::size_t pending_reads_ = 0;
  int sleepers_ = 0;  // threads blocked in epoll_wait
  unsigned dispatches_since_poll_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace wj

#endif
