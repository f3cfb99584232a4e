// The counters file's heartbeat: a Proactor timer of the receiver thread
// that refreshes the header's heartbeat time twice a second, whether
// datagrams arrive or not, reads the kernel's drop count of the thread's
// sockets directly, so that drops after the last datagram show within a
// second, and publishes the counters to the file.
#ifndef WJ2RV_LEVEL2_STATS_HEARTBEAT_H
#define WJ2RV_LEVEL2_STATS_HEARTBEAT_H

#include <ace/Asynch_IO.h>

#include <atomic>
#include <initializer_list>

#include "platform/exit_timers.h"
#include "stats/receiver_counters.h"

namespace wj::stats {

class StatsFile;

class Heartbeat : public ACE_Handler {
 public:
  static constexpr long interval_us = 500'000;

  // Beats for `file` (null: does nothing) and the receivers of `counters`,
  // which must outlive it.
  Heartbeat(StatsFile* file, std::initializer_list<ReceiverCounters*> counters);
  ~Heartbeat() override;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Beats once and schedules the timer on `proactor`, through
  // the process's exit timers. -1 (logged at LM_WARNING) when it could not
  // be scheduled; the counters then go on without a heartbeat. Once the
  // process is exiting, no timer is scheduled and nothing logged: 0.
  int start(ACE_Proactor& proactor);

  // One beat. Of the receiver threads of one process, the first to beat
  // writes the heartbeat time until it goes; each reads its own sockets.
  void beat();

  void handle_time_out(const ACE_Time_Value& tv, const void* act) override;

 private:
  StatsFile* file_;
  ReceiverCounters* counters_[2] = {};
  platform::exit_timers::Timer timer_;
  std::atomic_flag beating_ = ATOMIC_FLAG_INIT;
  unsigned beats_ = 0;  // while beating_ is held
};

}  // namespace wj::stats

#endif
