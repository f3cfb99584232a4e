// The flight recorders' tick: a Proactor timer of the receiver thread, four
// times a second, so that an operator's request is taken and a dump whose
// aftermath never came is handed over within a second, and the dumps'
// outcomes reach the counters. Scheduled only while a recorder is on.
#ifndef WJ2RV_LEVEL2_RECORDER_RECORDING_TICK_H
#define WJ2RV_LEVEL2_RECORDER_RECORDING_TICK_H

#include <ace/Asynch_IO.h>

#include <atomic>

#include "platform/exit_timers.h"
#include "recorder/datagram_recording.h"
#include "stats/receiver_counters.h"

namespace wj::recorder {

class RecordingTick : public ACE_Handler {
 public:
  static constexpr long interval_us = 250'000;

  // One market's recorder and the counters its requests come from and its
  // outcomes go to.
  struct MarketRecording {
    DatagramRecording* recording;
    stats::ReceiverCounters* counters;
  };

  // Ticks the recorders of `sh` and `sz`, which must outlive it.
  RecordingTick(MarketRecording sh, MarketRecording sz) : markets_{sh, sz} {}
  ~RecordingTick() override;
  RecordingTick(const RecordingTick&) = delete;
  RecordingTick& operator=(const RecordingTick&) = delete;

  // Schedules the timer on `proactor` when a recorder is on,
  // through the process's exit timers. -1 (logged at LM_WARNING) when it
  // could not be: dumps then wait for their aftermath's datagrams, and no
  // request is taken. Once the process is exiting, no timer is scheduled
  // and nothing logged: 0.
  int start(ACE_Proactor& proactor);

  void handle_time_out(const ACE_Time_Value& tv, const void* act) override;

 private:
  MarketRecording markets_[2];
  platform::exit_timers::Timer timer_;
  std::atomic_flag ticking_ = ATOMIC_FLAG_INIT;
};

}  // namespace wj::recorder

#endif
