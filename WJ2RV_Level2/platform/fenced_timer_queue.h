// The timer queue the plug-in's ACE_Proactor is built with: ACE's own timer
// heap (the one ACE_Proactor makes by default), whose expiries can be waited
// out. Why ACE's cancel_timer alone is not enough: docs/internals.md, "The
// process's exit".
//
// Lock order: the expiry lock, then the queue's mutex (taken inside ACE's
// expire), then whatever an upcall takes (the implementation's lock, ACE's
// log).
#ifndef WJ2RV_LEVEL2_PLATFORM_FENCED_TIMER_QUEUE_H
#define WJ2RV_LEVEL2_PLATFORM_FENCED_TIMER_QUEUE_H

#include <ace/Proactor.h>
#include <ace/Synch_Traits.h>
#include <ace/Timer_Heap_T.h>

#include <chrono>
#include <mutex>

namespace wj::platform {

// ACE_Proactor's default timer queue (its private TIMER_HEAP type).
using ProactorTimerHeap =
    ACE_Timer_Heap_T<ACE_Handler*, ACE_Proactor_Handle_Timeout_Upcall, ACE_SYNCH_RECURSIVE_MUTEX>;

class FencedTimerQueue : public ProactorTimerHeap {
 public:
  FencedTimerQueue() = default;
  FencedTimerQueue(const FencedTimerQueue&) = delete;
  FencedTimerQueue& operator=(const FencedTimerQueue&) = delete;

  // A queue for the ACE_Proactor about to be built with it (the
  // constructor's third argument), kept for the rest of the process:
  // ACE_Proactor closes a queue it was given but never deletes it, and its
  // timer thread uses the queue until the Proactor is deleted. Null when
  // memory ran out; the Proactor then makes ACE's own.
  static FencedTimerQueue* for_process();

  // As ACE's, under the expiry lock, held for the whole run, upcalls
  // included.
  int expire(const ACE_Time_Value& current_time) override;
  int expire_single(ACE_Command_Base& pre_dispatch_command) override;
  using ProactorTimerHeap::expire;

  // Returns true once no expiry of this queue is running (none that began
  // before the call runs any more); false when one still ran at `deadline`.
  // Not to be called with the queue's mutex held, nor on the timer thread
  // itself.
  bool wait_out_expiry(std::chrono::steady_clock::time_point deadline);

 private:
  std::timed_mutex expiring_;
};

}  // namespace wj::platform

#endif
