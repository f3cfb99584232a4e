// The receiver threads' part in the host's process exit.
//
// A host ends by returning from main or calling exit(): the C runtime then
// runs exit handlers (the host's own, then ACE's, which deletes ACE's
// objects) while the receiver threads still run.
// The stop hook installed here runs before both, because it is registered
// later than either (exit handlers run in reverse order of registration):
//
//   1. it marks the process as ending: from then on no host callback starts,
//      no new read is issued, and a receiver thread that reaches one of its
//      gates (the event loop's top, the end of a completion, the return from
//      the host callback) stops there for good without touching ACE again;
//   2. it wakes every receiver blocked in the Proactor;
//   3. it waits, at most stop_wait, until no receiver thread is inside ACE
//      or inside the host callback (nor another thread of the plug-in's
//      inside enter_ace);
//   4. it ends the plug-in's Proactor timers (exit_timers.h): none is
//      scheduled any more, each is cancelled, and ACE's timer thread is in no
//      expiry, so that none of them fires while the Proactor closes;
//   5. it closes the plug-in's own Proactor, which ends ACE's timer thread
//      behind it while ACE is still whole.
//
// A thread still inside the host callback after that stops when the callback
// returns. The state here lives for the process's life and is never
// destroyed, so a stopped thread may wait on it while static destructors
// run. It is process-wide, not thread_local: LeakSanitizer's check of a busy
// host failed on the dynamic TLS of the library's threads.
#ifndef WJ2RV_LEVEL2_RECEIVER_LIFETIME_H
#define WJ2RV_LEVEL2_RECEIVER_LIFETIME_H

#include <chrono>

namespace wj::receiver_lifetime {

inline constexpr std::chrono::milliseconds stop_wait{1000};

// How the stop hook wakes `threads` receiver threads blocked in the
// Proactor's event loop, and how it closes that Proactor at its end.
using Waker = void (*)(int threads);
using Closer = void (*)();

// Installs the stop hook (at process exit, and at ACE's own finalisation
// should the host end ACE first) once; later calls do nothing.
void install(Waker waker, Closer closer);

// Counts one more receiver thread before it is started. False when the
// process is already ending: the thread must not be started.
bool begin_thread();
// Takes back a count of begin_thread whose thread could not be started, or
// whose thread is about to end (after its receivers are gone).
void end_thread();

// True once the process has begun to exit.
bool stopping() noexcept;

// Gate of a receiver thread outside the host callback: returns when the
// process is not ending, otherwise stops the calling thread for good.
void stop_here_if_ending();

// Around each call of the host callback. enter_callback returns false, and
// the callback must not be called, once the process is ending;
// leave_callback stops the calling thread for good if it began to end
// meanwhile.
bool enter_callback() noexcept;
void leave_callback();

// Around a short use of ACE (a log line) by a thread of the plug-in's own
// that is no receiver thread, such as the flight recorders' writer.
// enter_ace returns false, and ACE must not be used, once the process is
// ending; otherwise the stop hook waits (within stop_wait) for leave_ace.
bool enter_ace();
void leave_ace();

// Waits up to `time`; returns early when the process begins to exit.
void pause_for(std::chrono::milliseconds time);

// What the stop hook does; callable on its own (tests, a host that ends ACE).
void stop_receivers();

}  // namespace wj::receiver_lifetime

#endif
