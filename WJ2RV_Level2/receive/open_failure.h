// Why a market's socket could not be opened, kept for the counters file,
// where an operator reads it after the receiver has given up: the system's
// error number and one line of text, in a fixed buffer (it is made while
// memory may be short).
#ifndef WJ2RV_LEVEL2_RECEIVE_OPEN_FAILURE_H
#define WJ2RV_LEVEL2_RECEIVE_OPEN_FAILURE_H

#include "wj2rv_stats.h"

namespace wj::receive {

struct OpenFailure {
  int error = 0;  // the system's error number; 0 for a key the plug-in refused
  char reason[WJ_STATS_END_TEXT] = {};

  // `step` and, when `error` is not 0, ": " and the system's text for it, as
  // ACE's "%p" writes it; cut to fit the buffer.
  void set(const char* step, int error) noexcept;
};

}  // namespace wj::receive

#endif
