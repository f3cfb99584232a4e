#include "platform/receiver_lifetime.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/exit_timers.h"
#include "platform/platform.h"

namespace wj::platform::receiver_lifetime {
namespace {

struct State {
  std::mutex lock;
  std::condition_variable changed;
  bool ending = false;
  // Receiver threads (inside ACE, the plug-in's own code or the host
  // callback) and other threads of the plug-in's inside enter_ace.
  int busy = 0;
  Waker waker = nullptr;
  Closer closer = nullptr;
};

// `ending` for the gates' fast path: set under the state's lock with
// `ending`, read without it. A thread that reads false just before the stop
// hook sets it is woken by the hook and stops at its next gate, as it would
// with the lock. Constant-initialised and trivially destroyed, so that it
// reads right at every moment of the process's life, and no gate pays for a
// first-use check.
constinit std::atomic<bool> ending_seen{false};

// Built on first use and never destroyed: threads stopped for good wait on
// it while the process runs its static destructors.
State& state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* const built = new (storage) State;
  return *built;
}

[[noreturn]] void stop_for_good(std::unique_lock<std::mutex>& held) {
  State& s = state();
  s.changed.notify_all();
  for (;;) s.changed.wait(held);
}

void on_process_exit() { stop_receivers(); }

}  // namespace

void install(Waker waker, Closer closer) {
  static std::once_flag once;
  std::call_once(once, [waker, closer] {
    State& s = state();
    {
      const std::lock_guard<std::mutex> guard(s.lock);
      s.waker = waker;
      s.closer = closer;
    }
    at_process_exit(&on_process_exit);
  });
}

bool begin_thread() {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (s.ending) return false;
  ++s.busy;
  return true;
}

void end_thread() {
  State& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  --s.busy;
  s.changed.notify_all();
}

bool stopping() noexcept { return ending_seen.load(std::memory_order_acquire); }

void stop_here_if_ending() {
  if (!ending_seen.load(std::memory_order_acquire)) return;
  State& s = state();
  std::unique_lock<std::mutex> held(s.lock);
  if (!s.ending) return;
  --s.busy;
  stop_for_good(held);
}

// A receiver thread stays counted as busy inside the callback, so both gates
// are the fast path's flag: the stop hook waits for a thread in the callback
// as for one anywhere else. A thread that reads false just before the hook
// sets the flag calls the callback as one would that had taken a lock just
// before the hook, and the hook waits for it.
bool enter_callback() noexcept { return !stopping(); }

void leave_callback() { stop_here_if_ending(); }

bool enter_ace() { return begin_thread(); }

void leave_ace() { end_thread(); }

void pause_for(std::chrono::milliseconds time) {
  State& s = state();
  std::unique_lock<std::mutex> held(s.lock);
  s.changed.wait_for(held, time, [&] { return s.ending; });
}

void stop_receivers() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.lock);
  if (s.ending) return;
  s.ending = true;
  ending_seen.store(true, std::memory_order_release);
  const int threads = s.busy;
  const Waker waker = s.waker;
  const Closer closer = s.closer;
  s.changed.notify_all();
  if (threads > 0 && waker != nullptr) {
    // Outside the lock: waking takes the Proactor's locks, which a receiver
    // thread may hold while it waits for this one.
    held.unlock();
    waker(threads);
    held.lock();
  }
  // A host that calls exit() from its callback waits here the whole time,
  // for itself.
  s.changed.wait_for(held, stop_wait, [&] { return s.busy == 0; });
  // Outside the lock: the timers' end takes the timer queue's locks.
  held.unlock();
  exit_timers::process_registry().end(stop_wait);
  if (closer != nullptr) closer();
}

}  // namespace wj::platform::receiver_lifetime
