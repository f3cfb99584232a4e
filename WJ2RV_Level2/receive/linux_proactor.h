// A Proactor implementation for Linux that serves datagram reads by
// readiness (epoll, recvmmsg) behind ACE's interface. Why, and how a read is
// served: docs/internals.md, "The Linux Proactor".
#ifndef WJ2RV_LEVEL2_RECEIVE_LINUX_PROACTOR_H
#define WJ2RV_LEVEL2_RECEIVE_LINUX_PROACTOR_H

#include <ace/POSIX_Proactor.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "decode/datagram_facts.h"
#include "receive/batch_slot_blocks.h"
#include "receive/datagram_batch.h"
#include "receive/datagram_sink.h"
#include "receive/nothrow_ring.h"
#include "receive/queue_lock.h"

namespace wj::receive {

class ReusableReadResult;

// Nothing here throws: an operation that needs memory which is not to be
// had fails with ENOMEM instead.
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

  // Each dispatches one completion, outside the proactor's lock; without a
  // wait_time it blocks until one has been. Returns 1 when a completion was
  // dispatched, 0 when wait_time passed first, -1 on error. Any number of
  // threads may call them; each completion is dispatched once.
  int handle_events(ACE_Time_Value& wait_time) override;
  int handle_events() override;

  // Queues `result` for dispatch. -1 (EBADF once closed, ENOMEM) when it
  // could not be: the caller keeps the result then, as with ACE's own
  // proactors (ACE's timer upcall deletes it).
  int post_completion(ACE_POSIX_Asynch_Result* result) override;
  // As ACE's, but a wake-up that could not be posted is deleted.
  int post_wakeup_completions(int how_many) override;
  // Issues a datagram read as start_read does; -1 with errno ENOTSUP for
  // any other operation.
  int start_aio(ACE_POSIX_Asynch_Result* result, Opcode op) override;

  // Completes every read pending on `handle` with ECANCELED and drops the
  // datagrams already taken from its socket: cancel before closing a handle
  // whose number may be reused. A handle's batches (start_batches) end too:
  // their sink's batches_ended is dispatched. Returns 0 when reads or
  // batches were cancelled, 1 when none was pending.
  int cancel_aio(ACE_HANDLE handle) override;

  // From now until cancel_aio(handle), hands `handle`'s datagrams to `sink` a
  // whole batch at a time instead of completing reads: each such completion
  // takes what one recvmmsg gets (up to DatagramBatch::slots datagrams) and
  // passes it to sink.take_datagrams on the dispatching thread. A full batch
  // is followed by the next once the completions queued meanwhile have been
  // dispatched (so other handles are served between), a short one by the
  // next datagram's arrival. The datagrams already queued in the socket are
  // taken by the first dispatch. Returns 0, or -1 with errno EBADF (closed),
  // EBUSY (the handle has reads pending or a sink already) or ENOMEM (no
  // memory for its batch or bookkeeping).
  int start_batches(ACE_HANDLE handle, DatagramSink& sink);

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
  // caller keeps the result). Reads of one handle complete in the order they
  // were issued, and take its datagrams in order; a datagram longer than the
  // read's free space completes it as failed (EMSGSIZE). The read's message
  // block stays the one it issued, but the data block behind it may be
  // exchanged for a batch slot's (batch_slot_blocks.h).
  int start_read(const PendingRead& read, std::size_t* bytes_now);

  // The datagram reader: its reads complete with an InformedReadResult
  // (datagram_facts_of), and its results are used again from one read to the
  // next instead of being deleted after each completion.
  ACE_Asynch_Read_Dgram_Impl* create_asynch_read_dgram() override;

  // Not served here: null, with errno ENOTSUP.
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
    // A read's (or a posted result's), a handle's batch to take, or the end
    // of a handle's batches.
    enum Kind : unsigned char { read, batch, batches_end };
    Completion() = default;
    Completion(ACE_POSIX_Asynch_Result* r, std::size_t n, u_long e)
        : result(r), reusable(nullptr), bytes(n), error(e), kind(read), fd(-1), sink(nullptr) {}
    Completion(const PendingRead& r, std::size_t n, u_long e,
               decode::DatagramFacts i = decode::DatagramFacts{})
        : result(r.result),
          reusable(r.reusable),
          bytes(n),
          error(e),
          info(i),
          kind(read),
          fd(-1),
          sink(nullptr) {}
    static Completion batch_of(int fd) {
      Completion c(nullptr, 0, 0);
      c.kind = batch;
      c.fd = fd;
      return c;
    }
    static Completion end_of(DatagramSink* sink) {
      Completion c(nullptr, 0, 0);
      c.kind = batches_end;
      c.sink = sink;
      return c;
    }
    ACE_POSIX_Asynch_Result* result;
    ReusableReadResult* reusable;  // result as one, or null
    std::size_t bytes;
    u_long error;
    decode::DatagramFacts info;  // what the kernel said of the datagram, if anything
    Kind kind;
    int fd;              // batch: whose
    DatagramSink* sink;  // batches_end: whose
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
    std::unique_ptr<DatagramBatch> batch;  // allocated on first use; null while lent out
    // Takes the handle's datagrams a batch at a time (start_batches), if any.
    DatagramSink* sink = nullptr;
    std::uint64_t sink_serial = 0;  // which start_batches the sink is of
    bool batch_queued = false;      // a batch completion is queued for it
    bool batch_out = false;         // its batch is lent to a dispatch now
    bool edge_while_out = false;    // and datagrams arrived meanwhile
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
  static constexpr int max_events = 64;
  // Waits up to timeout_ms (-1: forever) for readiness; the ready sockets'
  // events (the wake-ups drained and left out) into `events`, their count
  // returned.
  int poll(int timeout_ms, epoll_event (&events)[max_events]);
  // Turns a ready handle's pending reads into completions, or queues its
  // sink's batch. With the lock held.
  void serve_ready_handle(int fd);
  // Wakes a thread blocked in epoll_wait, if any. Takes the lock.
  void wake();
  // Wakes one blocked in epoll_wait, known to be there.
  void signal_wake();
  int dispatch_one(int timeout_ms);
  // Queues a batch completion for a sink's handle, unless one is queued or
  // its batch is out; false without memory for it.
  bool queue_batch(int fd, HandleState& state);
  // Dispatches a batch completion of `fd`, with `guard` held on entry and
  // on return, released around the recvmmsg and the sink's call.
  void serve_batch(std::unique_lock<QueueLock>& guard, int fd);

  QueueLock lock_;
  NothrowRing<Completion> completed_;
  std::unordered_map<int, HandleState> handles_;
  std::size_t pending_reads_ = 0;
  int sleepers_ = 0;  // threads blocked in epoll_wait
  unsigned dispatches_since_poll_ = 0;
  std::uint64_t sink_serials_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace wj::receive

#endif
