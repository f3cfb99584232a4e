// The plug-in's Proactor timers (the counters' heartbeat, the flight
// recorders' tick), and their end when the process exits. Why they must end
// before the Proactor closes: docs/internals.md, "The process's exit".
//
// Lock order: a registry's lock, then a timer queue's mutex (ACE's schedule
// and cancel) or its expiry lock (FencedTimerQueue::wait_out_expiry).
// Nothing here is called with a queue's mutex or a Proactor
// implementation's lock held; ACE's timer thread never takes a registry's
// lock.
#ifndef WJ2RV_LEVEL2_PLATFORM_EXIT_TIMERS_H
#define WJ2RV_LEVEL2_PLATFORM_EXIT_TIMERS_H

#include <ace/Time_Value.h>

#include <chrono>
#include <mutex>

class ACE_Handler;
class ACE_Proactor;

namespace wj::platform::exit_timers {

class Registry;

// The process's registry: built on first use and never destroyed, so that
// the stop hook finds it whatever static destructors have run.
Registry& process_registry();

enum class Start {
  started,
  refused,  // the registry has ended: the process is exiting
  failed,   // ACE could not schedule it
};

// One repeating timer of a handler on a Proactor, known to its registry
// while it runs.
class Timer {
 public:
  explicit Timer(Registry& registry = process_registry()) : registry_(registry) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Schedules `handler`'s timer on `proactor`: first after `interval`, then
  // every `interval`. A timer already running is cancelled first.
  Start start(ACE_Proactor& proactor, ACE_Handler& handler, const ACE_Time_Value& interval);

  // Cancels the timer when it runs, and returns once no expiry of it is in
  // progress on ACE's timer thread (on a Proactor with a FencedTimerQueue),
  // waiting at most cancel_wait. An expiry posted before may still be
  // dispatched to the handler.
  void cancel();
  static constexpr std::chrono::milliseconds cancel_wait{1000};

  bool running() const;

 private:
  friend class Registry;
  void unlink();

  Registry& registry_;
  ACE_Proactor* proactor_ = nullptr;
  long id_ = -1;
  Timer* previous_ = nullptr;
  Timer* next_ = nullptr;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // From now on every start is refused. Cancels each timer running, then
  // waits until ACE's timer thread is in no expiry on the Proactors they ran
  // on (those built with a FencedTimerQueue), at most until `limit` has
  // passed. So once it returns (in time) no upcall of these timers runs and
  // none follows. False when the wait ran out.
  bool end(std::chrono::milliseconds limit);

  bool ended() const;

 private:
  friend class Timer;
  mutable std::mutex lock_;
  bool ended_ = false;
  Timer* first_ = nullptr;
};

}  // namespace wj::platform::exit_timers

#endif
