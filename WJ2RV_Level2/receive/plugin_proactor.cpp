#include "receive/plugin_proactor.h"

#include <ace/Proactor.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/fenced_timer_queue.h"
#if defined(__linux__)
#include "receive/linux_proactor.h"
#else
#include <ace/WIN32_Proactor.h>
#endif

namespace wj::receive {
namespace {

// Made once, closed once, never deleted (see the header).
std::atomic<ACE_Proactor*> made{nullptr};

// Fires once from the Proactor's timer thread.
class TimerProbe : public ACE_Handler {
 public:
  void handle_time_out(const ACE_Time_Value&, const void*) override { fired = true; }
  bool fired = false;
};

// ACE_Proactor starts a timer thread of its own. Should the Proactor be
// closed before that thread has finished starting, the closing thread may
// hold a lock of ACE's that the starting one needs, and each waits for the
// other for good. A timer that has fired shows the thread is past its start.
// Waits at most a second. The probe is a single expiry, fired or cancelled
// before this returns, so it is no timer the exit has to end.
void await_timer_thread(ACE_Proactor& proactor) {
  static TimerProbe probe;  // outlives a timer that never fired
  if (proactor.schedule_timer(probe, nullptr, ACE_Time_Value::zero) == -1) return;
  for (int waited = 0; !probe.fired && waited < 1000; waited += 10) {
    ACE_Time_Value slice(0, 10 * 1000);
    proactor.handle_events(slice);
  }
  if (!probe.fired) proactor.cancel_timer(probe);
}

// The platform's implementation; null when it cannot be had.
std::unique_ptr<ACE_Proactor_Impl> make_implementation() {
#if defined(__linux__)
  std::unique_ptr<LinuxProactor> impl(new (std::nothrow) LinuxProactor);
  if (impl == nullptr || !impl->is_open()) return nullptr;
  return impl;
#else
  // Its constructor makes the completion port; failing, it logs and leaves
  // a proactor whose every operation fails.
  try {
    return std::unique_ptr<ACE_Proactor_Impl>(new ACE_WIN32_Proactor);
  } catch (...) {
    return nullptr;
  }
#endif
}

ACE_Proactor* make() {
  std::unique_ptr<ACE_Proactor_Impl> impl = make_implementation();
  if (impl == nullptr) return nullptr;
  // ACE_Proactor's constructor starts its timer thread through a throwing
  // new: its failure must not leave the entry. The implementation is not
  // the Proactor's to delete, so that it outlives the close.
  ACE_Proactor* proactor = nullptr;
  try {
    proactor = new ACE_Proactor(impl.get(), false, platform::FencedTimerQueue::for_process());
  } catch (...) {
  }
  if (proactor == nullptr) return nullptr;
  // The Proactor's for the process's life, like the Proactor itself.
  impl.release();
  await_timer_thread(*proactor);
  return proactor;
}

}  // namespace

ACE_Proactor* plugin_proactor() {
  static std::once_flag once;
  std::call_once(once, [] { made.store(make(), std::memory_order_release); });
  return made.load(std::memory_order_acquire);
}

void close_plugin_proactor() {
  static std::once_flag once;
  std::call_once(once, [] {
    ACE_Proactor* proactor = made.load(std::memory_order_acquire);
    if (proactor != nullptr) proactor->close();
  });
}

}  // namespace wj::receive
