// What takes a socket's datagrams a whole batch at a time from the Linux
// proactor (LinuxProactor::start_batches), beside ACE's one read per
// completion: every datagram one recvmmsg took comes in one call, where it
// lies in the batch's slots, with no read to issue for the next.
#ifndef WJ2RV_LEVEL2_RECEIVE_DATAGRAM_SINK_H
#define WJ2RV_LEVEL2_RECEIVE_DATAGRAM_SINK_H

#include "receive/datagram_batch.h"

namespace wj::receive {

// The datagrams one recvmmsg took (1 to DatagramBatch::slots), for a sink
// to take in turn, oldest first; their bytes are valid during the sink's
// call only, and those it leaves are dropped.
class TakenDatagrams {
 public:
  explicit TakenDatagrams(DatagramBatch& batch) noexcept : batch_(batch) {}
  bool empty() const noexcept { return batch_.empty(); }
  // The oldest not taken yet; not when empty().
  DatagramBatch::Datagram next() noexcept { return batch_.take(); }

 private:
  DatagramBatch& batch_;
};

class DatagramSink {
 public:
  virtual void take_datagrams(TakenDatagrams& datagrams) = 0;
  // Taking datagrams failed with `error` (not EAGAIN); the batches go on.
  virtual void take_failed(int error) = 0;
  // The batches of this sink's socket ended (cancel_aio): nothing more is
  // called, and the sink may go.
  virtual void batches_ended() = 0;

 protected:
  ~DatagramSink() = default;
};

}  // namespace wj::receive

#endif
