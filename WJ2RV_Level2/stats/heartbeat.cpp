#include "stats/heartbeat.h"

#include <ace/Log_Msg.h>
#include <ace/Proactor.h>

#include "platform/log_tag.h"
#include "platform/wall_clock.h"
#include "stats/counter_cells.h"
#include "stats/stats_file.h"

namespace wj::stats {

Heartbeat::Heartbeat(StatsFile* file, std::initializer_list<ReceiverCounters*> counters)
    : file_(file) {
  std::size_t i = 0;
  for (ReceiverCounters* c : counters) {
    if (i < std::size(counters_)) counters_[i++] = c;
  }
}

Heartbeat::~Heartbeat() {
  timer_.cancel();
  if (file_ != nullptr) file_->release_heartbeat(this);
}

int Heartbeat::start(ACE_Proactor& proactor) {
  if (file_ == nullptr) return 0;
  beat();
  const ACE_Time_Value interval(0, interval_us);
  if (timer_.start(proactor, *this, interval) == platform::exit_timers::Start::failed) {
    ACE_ERROR_RETURN(
        (LM_WARNING, WJ_LOG_TAG "%p\n", "wjudp.stats heartbeat: ACE_Proactor::schedule_timer"), -1);
  }
  return 0;
}

void Heartbeat::beat() {
  if (file_ == nullptr) return;
  // Two expiries queued while a callback blocked can reach two threads of
  // the Proactor at once: one beat is enough.
  if (beating_.test_and_set(std::memory_order_acquire)) return;
  for (ReceiverCounters* c : counters_) {
    if (c != nullptr) c->refresh_kernel_drops();
  }
  if (file_->claim_heartbeat(this)) {
    store(file_->header().heartbeat_ns, platform::wall_clock_ns());
    // Once a second the file's name is checked too.
    file_->publish(++beats_ % 2 == 0);
  }
  beating_.clear(std::memory_order_release);
}

void Heartbeat::handle_time_out(const ACE_Time_Value&, const void*) { beat(); }

}  // namespace wj::stats
