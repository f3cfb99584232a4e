// The Linux proactor's lock over its queues and handles: taken and released
// by one atomic instruction each while nobody else wants it, which is the
// rule with one dispatching thread; a thread that finds it held sleeps on
// it (a futex, through std::atomic's wait) instead of spinning. The classic
// three-state lock ("Futexes Are Tricky", Drepper: mutex 2). Satisfies
// BasicLockable, for std::lock_guard and std::unique_lock.
#ifndef WJ2RV_LEVEL2_RECEIVE_QUEUE_LOCK_H
#define WJ2RV_LEVEL2_RECEIVE_QUEUE_LOCK_H

#include <atomic>

namespace wj::receive {

class QueueLock {
 public:
  void lock() noexcept {
    int expected = free;
    if (state_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return;
    // Marked as waited for before each sleep, so that its release wakes one.
    while (state_.exchange(contended, std::memory_order_acquire) != free)
      state_.wait(contended, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(free, std::memory_order_release) == contended) state_.notify_one();
  }

 private:
  enum : int { free, held, contended };
  std::atomic<int> state_{free};
};

}  // namespace wj::receive

#endif
