// The plug-in's own ACE_Proactor.
//
// The host is often an ACE program with a Proactor singleton of its own,
// and on Linux the plug-in and such a host load the same libACE, so
// ACE_Proactor::instance() is the host's. The plug-in never reads, replaces
// or closes that singleton: it makes one Proactor of its own for the
// process, opens its readers and schedules its timers on it, and only its
// receiver threads dispatch it. So no completion of the plug-in's runs on a
// host thread, and none of the host's on a receiver thread.
//
// It is LinuxProactor on Linux (linux_proactor.h) and ACE's IOCP proactor on
// Windows, each with a FencedTimerQueue (platform/exit_timers.h). It is made
// once per process and never deleted: a receiver thread that has not yet
// seen the process end returns into a live object. The stop hook closes it
// (close_plugin_proactor), which ends ACE's timer thread behind it before
// ACE's own finalisation runs.
#ifndef WJ2RV_LEVEL2_RECEIVE_PLUGIN_PROACTOR_H
#define WJ2RV_LEVEL2_RECEIVE_PLUGIN_PROACTOR_H

class ACE_Proactor;

namespace wj {

// The plug-in's Proactor, made on the first call; null when it could not be
// made (no memory, no descriptors, no timer thread), then and on every later
// call. Safe to call from any thread.
ACE_Proactor* plugin_proactor();

// Closes the plug-in's Proactor, if it was made, once: its implementation,
// then ACE's timer thread, which it joins. Called once no receiver thread
// runs inside it any more and its timers have ended.
void close_plugin_proactor();

}  // namespace wj

#endif
