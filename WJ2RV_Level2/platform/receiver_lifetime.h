// The receiver threads' part in the host's process exit: the stop hook that
// runs before the host's and ACE's exit handlers, and the gates where a
// receiver thread stops for good. The stop hook's steps, and why they come
// in that order: docs/internals.md, "The process's exit".
#ifndef WJ2RV_LEVEL2_PLATFORM_RECEIVER_LIFETIME_H
#define WJ2RV_LEVEL2_PLATFORM_RECEIVER_LIFETIME_H

#include <chrono>

namespace wj::platform::receiver_lifetime {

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
// process is not ending, otherwise stops the calling thread for good (it
// blocks on state that lives for the process's life, never destroyed, so it
// may wait there while static destructors run).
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

// What the stop hook does, once: marks the process as ending, wakes every
// receiver blocked in the Proactor, waits at most stop_wait until no
// receiver thread is inside ACE or the host callback (nor another thread of
// the plug-in's inside enter_ace), ends the plug-in's Proactor timers
// (exit_timers.h) and closes the Proactor. Callable on its own (tests, a
// host that ends ACE).
void stop_receivers();

}  // namespace wj::platform::receiver_lifetime

#endif
