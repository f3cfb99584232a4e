// The plug-in's own ACE_Proactor, never ACE_Proactor::instance(): why, and
// what it is on each platform: docs/internals.md, "What the plug-in touches
// of the process".
#ifndef WJ2RV_LEVEL2_RECEIVE_PLUGIN_PROACTOR_H
#define WJ2RV_LEVEL2_RECEIVE_PLUGIN_PROACTOR_H

class ACE_Proactor;

namespace wj::receive {

// The plug-in's Proactor, made on the first call; null when it could not be
// made (no memory, no descriptors, no timer thread), then and on every later
// call. Safe to call from any thread. It is never deleted, so a receiver
// thread that has not yet seen the process end returns into a live object;
// only the receiver threads dispatch it.
ACE_Proactor* plugin_proactor();

// Closes the plug-in's Proactor, if it was made, once: its implementation,
// then ACE's timer thread, which it joins. Called once no receiver thread
// runs inside it any more and its timers have ended.
void close_plugin_proactor();

}  // namespace wj::receive

#endif
