#include "platform/fenced_timer_queue.h"

#include <new>

namespace wj::platform {
namespace {

// Kept reachable for the process's life (see for_process).
FencedTimerQueue* kept_for_process = nullptr;

}  // namespace

FencedTimerQueue* FencedTimerQueue::for_process() {
  auto* queue = new (std::nothrow) FencedTimerQueue;
  if (queue != nullptr) kept_for_process = queue;
  return queue;
}

int FencedTimerQueue::expire(const ACE_Time_Value& current_time) {
  const std::lock_guard<std::timed_mutex> expiring(expiring_);
  return ProactorTimerHeap::expire(current_time);
}

int FencedTimerQueue::expire_single(ACE_Command_Base& pre_dispatch_command) {
  const std::lock_guard<std::timed_mutex> expiring(expiring_);
  return ProactorTimerHeap::expire_single(pre_dispatch_command);
}

bool FencedTimerQueue::wait_out_expiry(std::chrono::steady_clock::time_point deadline) {
  // Obtaining the lock is the whole test, so it is released at once. Later expiries are not held
  // back, which is why callers cancel their timers first.
  if (!expiring_.try_lock_until(deadline)) return false;
  expiring_.unlock();
  return true;
}

}  // namespace wj::platform
