#include "receive/market_endpoint.h"

#include <ace/Log_Msg.h>

#include "platform/log_tag.h"

namespace wj::receive {

void MarketEndpoint::configure(const EndpointConfig& config) {
  config_ = config;
  filter_ = SenderFilter{};
  rejoins_ = 0;
  open_ = false;
}

int MarketEndpoint::open(ACE_HANDLE handle, Clock::time_point now) {
  if (config_.has_group && membership_.join(handle, config_) == -1) return -1;
  if (config_.has_source)
    filter_.expect(config_.source, config_.market, source_key(config_.market), config_.source_text);
  last_heard_ = now;
  open_ = true;
  return 0;
}

MarketEndpoint::Clock::duration MarketEndpoint::rejoin_wait(Clock::time_point now) const {
  if (!rejoins()) return Clock::duration::max();
  const auto due = last_heard_ + std::chrono::seconds(config_.rejoin_s);
  // With rejoin_s at 30 and the feed last heard 12 s ago this gives 18 s; when overdue it gives
  // zero, not a negative wait.
  return due > now ? due - now : Clock::duration::zero();
}

void MarketEndpoint::rejoin_if_silent(ACE_HANDLE handle, Clock::time_point now) {
  if (rejoin_wait(now) != Clock::duration::zero()) return;
  // The next try comes rejoin_s seconds later, whatever this one gives.
  last_heard_ = now;
  ++rejoins_;
  ACE_ERROR((LM_WARNING,
             WJ_MARKET_LOG_TAG "%s=%s: no datagram for %d s, leaving and joining the group again\n",
             decode::market_tag(config_.market), group_key(config_.market), config_.group_text,
             config_.rejoin_s));
  membership_.leave(handle, config_);
  // A refused join is logged; the next silence tries again.
  membership_.join(handle, config_);
}

MulticastStatus MarketEndpoint::status() const {
  return {config_.group_text, config_.iface_text, config_.source_text, filter_.foreign_count(),
          rejoins_};
}

}  // namespace wj::receive
