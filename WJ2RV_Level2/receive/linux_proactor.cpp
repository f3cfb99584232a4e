#include "receive/linux_proactor.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>
#include <ace/POSIX_Asynch_IO.h>
#include <ace/Proactor.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "receive/informed_read_result.h"

namespace wj::receive {

// A datagram read's result that its reader issues again once its completion
// is over. ACE deletes a result after its completion: two allocations a read
// (the result and the sender's address inside it) and a copy of the
// handler's reference-counted proxy. LinuxProactor dispatches these itself
// and hands them back (finished) instead.
class ReusableReadResult : public ACE_POSIX_Asynch_Read_Dgram_Result {
 public:
  // Who holds the result: its reader, while it is idle or a read of the
  // reader's is using it (in_flight); nobody once it is orphaned (the reader
  // is gone, or the result serves one read only), and then whoever finishes
  // with it deletes it.
  enum State : int { idle, in_flight, orphaned };

  ReusableReadResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE handle,
                     ACE_Message_Block* block, int flags, const void* act, ACE_HANDLE event,
                     int priority, int signal_number, State state)
      : ACE_POSIX_Asynch_Result(proxy, act, event, 0, 0, priority, signal_number),
        ACE_POSIX_Asynch_Read_Dgram_Result(proxy, handle, block, block->space(), flags, PF_INET,
                                           act, event, priority, signal_number),
        state_(state) {}

  // False when ACE could not allocate the sender's address.
  bool usable() const { return remote_address_ != nullptr; }

  // Makes an idle result the one of a new read into `block`, as a new one
  // would be.
  void rearm(const ACE_Handler::Proxy_Ptr& proxy, ACE_Message_Block* block, int flags,
             const void* act) {
    if (handler_proxy_.get() != proxy.get()) handler_proxy_ = proxy;
    act_ = act;
    bytes_transferred_ = 0;
    success_ = 0;
    completion_key_ = nullptr;
    error_ = 0;
    message_block_ = block;
    bytes_to_read_ = block->space();
    flags_ = flags;
    aio_buf = block->wr_ptr();
    aio_nbytes = bytes_to_read_;
    // No sender yet, as in a new result's address (an AF_INET ACE_INET_Addr
    // with nothing set). Cleared in place: assigning a fresh ACE_INET_Addr
    // costs a construction and a copy of its address list, every read.
    sockaddr* from = saddr();
    std::memset(from, 0, sizeof(sockaddr_in));
    from->sa_family = AF_INET;
    remote_address_->set_size(sizeof(sockaddr_in));
    state_.store(in_flight, std::memory_order_relaxed);
  }

  bool is_idle() const { return state_.load(std::memory_order_acquire) == idle; }

  using ACE_POSIX_Asynch_Read_Dgram_Result::complete;

  // As ACE's complete, but the handler gets the datagram's `info` with the
  // result (InformedReadResult).
  void complete_with(std::size_t bytes, int success, u_long error,
                     const decode::DatagramFacts& info) {
    bytes_transferred_ = bytes;
    success_ = success;
    completion_key_ = nullptr;
    error_ = error;
    message_block_->wr_ptr(bytes);
    remote_address_->set_size(addr_len_);
    InformedReadResult result(this, info);
    if (ACE_Handler* handler = handler_proxy_.get()->handler()) handler->handle_read_dgram(result);
  }

  // The result's read is over (completed, or never to complete): back to the
  // reader, or deleted when nobody holds it.
  void finished() {
    if (state_.exchange(idle, std::memory_order_acq_rel) == orphaned) delete this;
  }

  // The reader lets go of it: deleted now when idle, else by finished().
  void orphan() {
    if (state_.exchange(orphaned, std::memory_order_acq_rel) == idle) delete this;
  }

 private:
  std::atomic<int> state_;
};

namespace {

// While completions are queued, epoll is still looked at after this many
// dispatches, so that a socket whose reads always complete at once cannot
// starve the others.
constexpr unsigned poll_interval = 16;

// ACE's POSIX datagram reader hands every read to start_aio and drops the
// byte count of a read that completes at once; this one reports it, as the
// Windows reader does. Its reads' results are used again: two serve a
// receiver that issues its next read from the completion of the last; a
// read issued while both are in use gets one of its own.
class ReadinessReadDgram : public ACE_POSIX_Asynch_Read_Dgram {
 public:
  explicit ReadinessReadDgram(LinuxProactor* proactor)
      : ACE_POSIX_Asynch_Read_Dgram(proactor), owner_(proactor) {}

  ~ReadinessReadDgram() override {
    for (ReusableReadResult* result : results_) {
      if (result != nullptr) result->orphan();
    }
  }

  ssize_t recv(ACE_Message_Block* message_block, size_t& number_of_bytes_recvd, int flags,
               int /*protocol_family*/, const void* act, int priority, int signal_number) override {
    if (message_block == nullptr) {
      errno = EINVAL;
      return -1;
    }
    ReusableReadResult* result = take_result(message_block, flags, act, priority, signal_number);
    if (result == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    const int started = owner_->start_read({result, result}, &number_of_bytes_recvd);
    if (started == -1) {
      const int error = errno;
      result->finished();
      errno = error;
    }
    return started;
  }

 private:
  ReusableReadResult* take_result(ACE_Message_Block* block, int flags, const void* act,
                                  int priority, int signal_number) {
    for (ReusableReadResult* result : results_) {
      if (result != nullptr && result->is_idle()) {
        result->rearm(handler_proxy_, block, flags, act);
        return result;
      }
    }
    ReusableReadResult** slot = nullptr;
    for (ReusableReadResult*& result : results_) {
      if (result == nullptr) {
        slot = &result;
        break;
      }
    }
    std::unique_ptr<ReusableReadResult> result(new (std::nothrow) ReusableReadResult(
        handler_proxy_, handle_, block, flags, act, owner_->get_handle(), priority, signal_number,
        slot != nullptr ? ReusableReadResult::in_flight : ReusableReadResult::orphaned));
    if (result == nullptr || !result->usable()) return nullptr;
    if (slot != nullptr) *slot = result.get();
    return result.release();
  }

  LinuxProactor* owner_;
  ReusableReadResult* results_[2] = {nullptr, nullptr};
};

// What ACE's own POSIX proactors post to wake a thread in the event loop
// (ACE_POSIX_Wakeup_Completion, which ACE keeps to itself): its completion
// calls the handler's handle_wakeup.
class WakeupCompletion : public ACE_POSIX_Asynch_Result {
 public:
  explicit WakeupCompletion(const ACE_Handler::Proxy_Ptr& proxy)
      : ACE_POSIX_Asynch_Result(proxy, nullptr, ACE_INVALID_HANDLE, 0, 0, 0, 0) {}

  void complete(size_t, int, const void*, u_long) override {
    if (ACE_Handler* handler = handler_proxy_.get()->handler()) handler->handle_wakeup();
  }
};

template <class T>
T* not_served() {
  errno = ENOTSUP;
  return nullptr;
}

}  // namespace

// Room queued completions and a handle's pending reads have before they
// need to grow: far more than one receiver ever has outstanding.
constexpr std::size_t initial_queue_capacity = 64;

LinuxProactor::LinuxProactor() {
  if (!completed_.reserve(initial_queue_capacity)) return;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) == 0) return;
  }
  close();
}

LinuxProactor::~LinuxProactor() { close(); }

int LinuxProactor::close() {
  std::lock_guard<QueueLock> guard(lock_);
  // Results still queued or pending belong to nobody once the proactor goes;
  // their message blocks stay with whoever issued the reads.
  for (std::size_t i = 0; i < completed_.size(); ++i) {
    const Completion& c = completed_.at(i);
    // A sink is told nothing more: its batches go with the proactor.
    if (c.kind == Completion::read) discard(c.result, c.reusable);
  }
  completed_.clear();
  for (auto& [fd, state] : handles_) {
    for (std::size_t i = 0; i < state.reads.size(); ++i) {
      discard(state.reads.at(i).result, state.reads.at(i).reusable);
    }
  }
  handles_.clear();
  pending_reads_ = 0;
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;
  return ACE_POSIX_Proactor::close();
}

void LinuxProactor::discard(ACE_POSIX_Asynch_Result* result, ReusableReadResult* reusable) {
  if (reusable != nullptr) {
    reusable->finished();
  } else {
    delete result;
  }
}

int LinuxProactor::handle_events(ACE_Time_Value& wait_time) {
  const std::int64_t ms = wait_time.msec();
  return dispatch_one(ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
}

int LinuxProactor::handle_events() { return dispatch_one(-1); }

int LinuxProactor::dispatch_one(int timeout_ms) {
  if (!is_open()) {
    errno = EBADF;
    return -1;
  }
  using clock = std::chrono::steady_clock;
  // Without a time-out there is no deadline to read the clock for.
  const auto deadline =
      timeout_ms < 0 ? clock::time_point{} : clock::now() + std::chrono::milliseconds(timeout_ms);
  bool polled = false;
  // Held from one pass to the next: a pass after a wait takes it once.
  std::unique_lock<QueueLock> guard(lock_);
  for (;;) {
    if (!completed_.empty()) {
      const bool poll_due = pending_reads_ > 0 && dispatches_since_poll_ >= poll_interval;
      if (!poll_due) {
        ++dispatches_since_poll_;
        const Completion c = completed_.front();
        completed_.pop_front();
        if (c.kind == Completion::batch) {
          serve_batch(guard, c.fd);
          return 1;
        }
        // Dispatched outside the lock: the handler issues its next read.
        guard.unlock();
        if (c.kind == Completion::batches_end) {
          c.sink->batches_ended();
          return 1;
        }
        if (c.reusable != nullptr) {
          // As application_specific_code, but with the datagram's facts,
          // and the result goes back to its reader instead of being deleted.
          c.reusable->complete_with(c.bytes, c.error == 0 ? 1 : 0, c.error, c.info);
          c.reusable->finished();
        } else {
          application_specific_code(c.result, c.bytes, nullptr, c.error);
        }
        return 1;
      }
    } else if (polled && timeout_ms >= 0 && clock::now() >= deadline) {
      return 0;
    }
    dispatches_since_poll_ = 0;
    int wait_ms = 0;
    if (completed_.empty()) {
      if (timeout_ms < 0) {
        wait_ms = -1;
      } else {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        wait_ms = left > 0 ? static_cast<int>(left) : 0;
      }
    }
    if (wait_ms != 0) ++sleepers_;
    guard.unlock();
    epoll_event events[max_events];
    const int ready = poll(wait_ms, events);
    polled = true;
    // The ready handles are served under the lock this pass takes anyway.
    guard.lock();
    if (wait_ms != 0) --sleepers_;
    for (int i = 0; i < ready; ++i) serve_ready_handle(events[i].data.fd);
  }
}

int LinuxProactor::poll(int timeout_ms, epoll_event (&events)[max_events]) {
  const int n = ::epoll_wait(epoll_fd_, events, max_events, timeout_ms);
  int ready = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wake_fd_) {
      std::uint64_t count;
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
      continue;
    }
    events[ready++] = events[i];
  }
  return ready;
}

void LinuxProactor::serve_ready_handle(int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return;  // cancelled meanwhile
  HandleState& state = it->second;
  if (state.sink != nullptr) {
    if (state.batch_out) {
      state.edge_while_out = true;
    } else if (!queue_batch(fd, state)) {
      // No room: the datagrams wait in the socket, and an edge is asked
      // for again, as for a read below.
      watch(fd, state, true);
    }
    return;
  }
  // A new edge: something arrived since the socket was last seen dry.
  state.readable = true;
  while (!state.reads.empty()) {
    std::size_t bytes = 0;
    int error = 0;
    const Attempt attempt = try_receive(state, state.reads.front(), &bytes, &error);
    if (attempt == Attempt::would_block) break;
    if (attempt == Attempt::no_memory) {
      // No room: the completions queued drain as they are dispatched, and
      // the datagram waits in the socket meanwhile. No edge may come for it,
      // so one is asked for now; without it the reads are served by the
      // next datagram's edge or completed by a cancel.
      watch(fd, state, true);
      break;
    }
    if (attempt == Attempt::failed) {
      // A read that can no longer be served completes as failed, so that
      // its issuer gets its message block back; try_receive made the room.
      completed_.push_back({state.reads.front(), 0, static_cast<u_long>(error)});
    }
    state.reads.pop_front();
    --pending_reads_;
  }
}

LinuxProactor::HandleState::HandleState() = default;
LinuxProactor::HandleState::~HandleState() = default;
LinuxProactor::HandleState::HandleState(HandleState&&) noexcept = default;

bool LinuxProactor::make_batch(HandleState& state) {
  std::unique_ptr<BatchSlotBlocks> blocks(new (std::nothrow) BatchSlotBlocks);
  if (blocks != nullptr && blocks->allocate()) {
    char* memory[DatagramBatch::slots];
    blocks->memory(memory);
    state.batch.reset(new (std::nothrow) DatagramBatch(memory));
    if (state.batch != nullptr && state.batch->usable()) {
      state.slot_blocks = std::move(blocks);
      return true;
    }
  }
  // Slots of the batch's own, copied out of.
  state.batch.reset(new (std::nothrow) DatagramBatch);
  if (state.batch != nullptr && state.batch->usable()) return true;
  state.batch.reset();
  return false;
}

LinuxProactor::Attempt LinuxProactor::try_receive(HandleState& state, const PendingRead& read,
                                                  std::size_t* bytes, int* error) {
  // Room for the completion first, so that nothing taken is ever lost.
  if (!completed_.reserve(completed_.size() + 1)) return Attempt::no_memory;
  ACE_POSIX_Asynch_Read_Dgram_Result* result = read.result;
  if (result->flags() != 0) return receive_directly(state, read, bytes, error);

  if (state.batch == nullptr && !make_batch(state))
    return receive_directly(state, read, bytes, error);
  DatagramBatch& batch = *state.batch;
  if (batch.empty()) {
    // Seen dry since the last edge: the next datagram brings a new one.
    if (!state.readable) return Attempt::would_block;
    // The first datagram goes straight into this read's block.
    const DatagramBatch::FirstSlot first{const_cast<void*>(result->aio_buf), result->aio_nbytes,
                                         result->saddr()};
    const int n = batch.refill(result->aio_fildes, &first);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *error = errno;
        return Attempt::failed;
      }
      state.readable = false;
      return Attempt::would_block;
    }
    // A short batch: the queue ran dry (or met an error, which the next
    // datagram's edge then reports).
    if (n < static_cast<int>(DatagramBatch::slots)) state.readable = false;
  }
  if (batch.empty()) return Attempt::would_block;

  const DatagramBatch::Datagram d = batch.take();
  // A datagram longer than the read's block fails the read, as IOCP reports
  // it, rather than handing on a cut packet.
  const bool too_long = d.truncated || d.length > result->aio_nbytes;
  *bytes = d.length < result->aio_nbytes ? d.length : result->aio_nbytes;
  // The refill's first datagram is in place already; a later one's slot
  // becomes the read's where its block allows, else it is copied there.
  if (d.bytes != result->aio_buf) {
    ACE_Message_Block* block = result->message_block();
    if (!too_long && state.slot_blocks != nullptr && block != nullptr &&
        block->wr_ptr() == result->aio_buf && state.slot_blocks->exchange(d.slot, *block, batch)) {
      result->aio_buf = block->wr_ptr();
    } else {
      std::memcpy(const_cast<void*>(result->aio_buf), d.bytes, *bytes);
    }
  }
  if (static_cast<const void*>(d.from) != result->saddr())
    std::memcpy(result->saddr(), d.from, sizeof *d.from);
  completed_.push_back({read, *bytes, too_long ? static_cast<u_long>(EMSGSIZE) : 0, d.info});
  return Attempt::completed;
}

LinuxProactor::Attempt LinuxProactor::receive_directly(HandleState& state, const PendingRead& read,
                                                       std::size_t* bytes, int* error) {
  if (!completed_.reserve(completed_.size() + 1)) return Attempt::no_memory;
  if (!state.readable) return Attempt::would_block;
  ACE_POSIX_Asynch_Read_Dgram_Result* result = read.result;
  iovec iov{const_cast<void*>(result->aio_buf), result->aio_nbytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_name = result->saddr();
  msg.msg_namelen = sizeof(sockaddr_in);
  const int flags = MSG_DONTWAIT | result->flags();
  ssize_t n;
  do {
    n = ::recvmsg(result->aio_fildes, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state.readable = false;
      return Attempt::would_block;
    }
    *error = errno;
    return Attempt::failed;
  }
  *bytes = static_cast<std::size_t>(n);
  const u_long status = (msg.msg_flags & MSG_TRUNC) != 0 ? EMSGSIZE : 0;
  decode::DatagramFacts info;
  note_sender(msg.msg_name, msg.msg_namelen, info);
  completed_.push_back({read, *bytes, status, info});
  return Attempt::completed;
}

int LinuxProactor::watch(int fd, HandleState& state, bool rearm) {
  if (state.registered && !rearm) return 0;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.fd = fd;
  // A modification reports the socket at once if it is readable now.
  if (state.registered && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) return 0;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == -1) {
    if (errno != EEXIST || ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == -1) return -1;
  }
  state.registered = true;
  return 0;
}

int LinuxProactor::start_read(const PendingRead& read, std::size_t* bytes_now) {
  if (!is_open()) {
    errno = EBADF;
    return -1;
  }
  const int fd = read.result->aio_fildes;
  bool completed = false;
  bool wake_sleeper = false;
  {
    std::lock_guard<QueueLock> guard(lock_);
    HandleState* found = nullptr;
    try {
      found = &handles_.try_emplace(fd).first->second;
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    HandleState& state = *found;
    if (state.sink != nullptr) {
      errno = EBUSY;
      return -1;
    }
    // Known to epoll before the socket is first read, so that no datagram
    // arrives unseen between the two.
    if (watch(fd, state) == -1) {
      if (state.reads.empty() && state.batch == nullptr) handles_.erase(fd);
      return -1;
    }
    if (state.reads.empty()) {
      std::size_t bytes = 0;
      int error = 0;
      switch (try_receive(state, read, &bytes, &error)) {
        case Attempt::completed:
          if (bytes_now != nullptr) *bytes_now = bytes;
          completed = true;
          // Decided under the same lock that queued the completion: a
          // thread that goes to sleep later finds it queued.
          wake_sleeper = sleepers_ > 0;
          break;
        case Attempt::failed:
          errno = error;
          return -1;
        case Attempt::no_memory:
          errno = ENOMEM;
          return -1;
        case Attempt::would_block:
          break;
      }
    }
    if (!completed) {
      if (!state.reads.reserve(state.reads.size() + 1)) {
        errno = ENOMEM;
        return -1;
      }
      state.reads.push_back(read);
      ++pending_reads_;
    }
  }
  if (wake_sleeper) signal_wake();
  return completed ? 1 : 0;
}

int LinuxProactor::start_batches(ACE_HANDLE handle, DatagramSink& sink) {
  if (!is_open()) {
    errno = EBADF;
    return -1;
  }
  const std::lock_guard<QueueLock> guard(lock_);
  HandleState* found = nullptr;
  try {
    found = &handles_.try_emplace(handle).first->second;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  HandleState& state = *found;
  if (state.sink != nullptr || !state.reads.empty() || state.batch_out) {
    errno = EBUSY;
    return -1;
  }
  const auto forget = [&](int error) {
    if (state.reads.empty() && state.batch == nullptr) handles_.erase(handle);
    errno = error;
    return -1;
  };
  if (state.batch == nullptr && !make_batch(state)) return forget(ENOMEM);
  // Known to epoll first, so that no datagram arrives unseen; the ones
  // already queued are taken by the first batch.
  if (watch(handle, state) == -1) return forget(errno);
  state.sink = &sink;
  state.sink_serial = ++sink_serials_;
  if (!queue_batch(handle, state)) {
    state.sink = nullptr;
    return forget(ENOMEM);
  }
  ++pending_reads_;
  if (sleepers_ > 0) signal_wake();
  return 0;
}

bool LinuxProactor::queue_batch(int fd, HandleState& state) {
  if (state.batch_queued || state.batch_out) return true;
  if (!completed_.reserve(completed_.size() + 1)) return false;
  completed_.push_back(Completion::batch_of(fd));
  state.batch_queued = true;
  return true;
}

void LinuxProactor::serve_batch(std::unique_lock<QueueLock>& guard, int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end() || it->second.sink == nullptr) return;  // cancelled meanwhile
  HandleState* state = &it->second;
  state->batch_queued = false;
  // Lent out while the lock is released: a cancel meanwhile leaves it to
  // this call, which then frees it.
  std::unique_ptr<DatagramBatch> batch = std::move(state->batch);
  DatagramSink& sink = *state->sink;
  const std::uint64_t serial = state->sink_serial;
  state->batch_out = true;
  state->edge_while_out = false;
  guard.unlock();

  const int n = batch->refill(fd);
  const int error = n < 0 ? errno : 0;
  const bool failed = n < 0 && error != EAGAIN && error != EWOULDBLOCK;
  if (n > 0) {
    TakenDatagrams taken(*batch);
    sink.take_datagrams(taken);
    // What the sink left (it stopped for the process's end) is dropped.
    while (!batch->empty()) batch->take();
  } else if (failed) {
    sink.take_failed(error);
  }

  guard.lock();
  it = handles_.find(fd);
  if (it == handles_.end() || it->second.sink_serial != serial) return;
  state = &it->second;
  state->batch = std::move(batch);
  state->batch_out = false;
  // A full batch may have left more behind, a failure is followed by a
  // fresh try (a socket error is reported once), and datagrams that arrived
  // during the call brought an edge this call may not have seen; otherwise
  // the queue ran dry and the next datagram's edge brings the next batch.
  const bool again = n == static_cast<int>(DatagramBatch::slots) || failed || state->edge_while_out;
  if (again && !queue_batch(fd, *state)) watch(fd, *state, true);
}

int LinuxProactor::start_aio(ACE_POSIX_Asynch_Result* result, Opcode op) {
  auto* dgram =
      op == ACE_OPCODE_READ ? dynamic_cast<ACE_POSIX_Asynch_Read_Dgram_Result*>(result) : nullptr;
  if (dgram == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  return start_read({dgram, nullptr}, nullptr);
}

int LinuxProactor::post_completion(ACE_POSIX_Asynch_Result* result) {
  // ACE's timer thread posts here, also while ACE closes this proactor at
  // exit: whether it is open is read under the lock close() takes.
  const std::lock_guard<QueueLock> guard(lock_);
  if (!is_open()) {
    errno = EBADF;
    return -1;
  }
  if (!completed_.reserve(completed_.size() + 1)) {
    errno = ENOMEM;
    return -1;
  }
  completed_.push_back({result, result->bytes_transferred(), result->error()});
  // Woken under the lock, so that close() cannot take the descriptor away
  // meanwhile; the eventfd does not block.
  if (sleepers_ > 0) signal_wake();
  return 0;
}

int LinuxProactor::post_wakeup_completions(int how_many) {
  for (int i = 0; i < how_many; ++i) {
    std::unique_ptr<WakeupCompletion> wakeup(new (std::nothrow)
                                                 WakeupCompletion(wakeup_handler_.proxy()));
    if (wakeup == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    if (post_completion(wakeup.get()) == -1) return -1;
    // Queued: deleted once dispatched, or discarded at the close.
    wakeup.release();
  }
  return 0;
}

int LinuxProactor::cancel_aio(ACE_HANDLE handle) {
  {
    std::lock_guard<QueueLock> guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return 1;
    HandleState& state = it->second;
    const bool had_reads = !state.reads.empty() || state.sink != nullptr;
    const std::size_t ends = state.sink != nullptr ? 1 : 0;
    if (!completed_.reserve(completed_.size() + state.reads.size() + ends)) {
      // The reads stay pending on their handle; a later cancel completes them.
      errno = ENOMEM;
      return -1;
    }
    for (std::size_t i = 0; i < state.reads.size(); ++i) {
      completed_.push_back({state.reads.at(i), 0, ECANCELED});
      --pending_reads_;
    }
    if (state.sink != nullptr) {
      // A batch lent out now is freed by its dispatch, which finds the
      // handle gone.
      completed_.push_back(Completion::end_of(state.sink));
      --pending_reads_;
    }
    if (state.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, handle, nullptr);
    handles_.erase(it);
    if (!had_reads) return 1;
  }
  wake();
  return 0;
}

void LinuxProactor::wake() {
  {
    // Only a thread asleep in epoll_wait needs telling; the dispatching
    // thread itself finds the queue on its next pass.
    std::lock_guard<QueueLock> guard(lock_);
    if (sleepers_ == 0) return;
  }
  signal_wake();
}

void LinuxProactor::signal_wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
}

ACE_Asynch_Read_Dgram_Impl* LinuxProactor::create_asynch_read_dgram() {
  return new (std::nothrow) ReadinessReadDgram(this);
}

ACE_Asynch_Read_Stream_Impl* LinuxProactor::create_asynch_read_stream() {
  return not_served<ACE_Asynch_Read_Stream_Impl>();
}
ACE_Asynch_Write_Stream_Impl* LinuxProactor::create_asynch_write_stream() {
  return not_served<ACE_Asynch_Write_Stream_Impl>();
}
ACE_Asynch_Read_File_Impl* LinuxProactor::create_asynch_read_file() {
  return not_served<ACE_Asynch_Read_File_Impl>();
}
ACE_Asynch_Write_File_Impl* LinuxProactor::create_asynch_write_file() {
  return not_served<ACE_Asynch_Write_File_Impl>();
}
ACE_Asynch_Write_Dgram_Impl* LinuxProactor::create_asynch_write_dgram() {
  return not_served<ACE_Asynch_Write_Dgram_Impl>();
}
ACE_Asynch_Accept_Impl* LinuxProactor::create_asynch_accept() {
  return not_served<ACE_Asynch_Accept_Impl>();
}
ACE_Asynch_Connect_Impl* LinuxProactor::create_asynch_connect() {
  return not_served<ACE_Asynch_Connect_Impl>();
}
ACE_Asynch_Transmit_File_Impl* LinuxProactor::create_asynch_transmit_file() {
  return not_served<ACE_Asynch_Transmit_File_Impl>();
}

}  // namespace wj::receive
