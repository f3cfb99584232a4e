#include "platform/exit_timers.h"

#include <ace/Proactor.h>

#include <new>

#include "platform/fenced_timer_queue.h"

namespace wj::platform::exit_timers {
namespace {

using Clock = std::chrono::steady_clock;

// True once no expiry runs on `proactor`'s timer queue, or when it is not a
// FencedTimerQueue (nothing to wait on); false when one still ran at
// `deadline`.
bool wait_out_expiry(ACE_Proactor& proactor, Clock::time_point deadline) {
  auto* fenced = dynamic_cast<FencedTimerQueue*>(proactor.timer_queue());
  return fenced == nullptr || fenced->wait_out_expiry(deadline);
}

}  // namespace

Registry& process_registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const built = new (storage) Registry;
  return *built;
}

Start Timer::start(ACE_Proactor& proactor, ACE_Handler& handler, const ACE_Time_Value& interval) {
  cancel();
  const std::lock_guard<std::mutex> guard(registry_.lock_);
  if (registry_.ended_) return Start::refused;
  // Scheduled under the registry's lock, so that an end either finds the
  // timer or refuses it.
  const long id = proactor.schedule_repeating_timer(handler, nullptr, interval);
  if (id == -1) return Start::failed;
  proactor_ = &proactor;
  id_ = id;
  next_ = registry_.first_;
  if (next_ != nullptr) next_->previous_ = this;
  registry_.first_ = this;
  return Start::started;
}

void Timer::cancel() {
  ACE_Proactor* proactor = nullptr;
  {
    const std::lock_guard<std::mutex> guard(registry_.lock_);
    if (id_ == -1) return;
    proactor = proactor_;
    proactor->cancel_timer(id_);
    unlink();
  }
  // An expiry of it that began before the cancel may still be posting.
  wait_out_expiry(*proactor, Clock::now() + cancel_wait);
}

bool Timer::running() const {
  const std::lock_guard<std::mutex> guard(registry_.lock_);
  return id_ != -1;
}

// Under the registry's lock.
void Timer::unlink() {
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    registry_.first_ = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  previous_ = next_ = nullptr;
  proactor_ = nullptr;
  id_ = -1;
}

bool Registry::end(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::lock_guard<std::mutex> guard(lock_);
  ended_ = true;
  // Every timer is cancelled before any wait: none of them expires again
  // while the timer thread finishes an expiry under way.
  for (Timer* t = first_; t != nullptr; t = t->next_) t->proactor_->cancel_timer(t->id_);
  bool in_time = true;
  while (first_ != nullptr) {
    if (!wait_out_expiry(*first_->proactor_, deadline)) in_time = false;
    first_->unlink();
  }
  return in_time;
}

bool Registry::ended() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return ended_;
}

}  // namespace wj::platform::exit_timers
