#include "recorder/recording_tick.h"

#include <ace/Log_Msg.h>
#include <ace/Proactor.h>

#include "platform/log_tag.h"

namespace wj::recorder {

RecordingTick::~RecordingTick() { timer_.cancel(); }

int RecordingTick::start(ACE_Proactor& proactor) {
  if (!markets_[0].recording->enabled() && !markets_[1].recording->enabled()) return 0;
  const ACE_Time_Value interval(0, interval_us);
  if (timer_.start(proactor, *this, interval) == platform::exit_timers::Start::failed) {
    ACE_ERROR_RETURN(
        (LM_WARNING, WJ_LOG_TAG "%p\n", "flight recorder tick: ACE_Proactor::schedule_timer"), -1);
  }
  return 0;
}

void RecordingTick::handle_time_out(const ACE_Time_Value&, const void*) {
  // Two expiries queued while a callback blocked can reach two threads of
  // the Proactor at once: the recorders are the receiver thread's alone.
  if (ticking_.test_and_set(std::memory_order_acquire)) return;
  for (const MarketRecording& m : markets_) m.recording->tick(*m.counters);
  ticking_.clear(std::memory_order_release);
}

}  // namespace wj::recorder
