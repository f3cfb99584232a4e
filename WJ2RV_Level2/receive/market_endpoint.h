// One market's endpoint settings at work on its socket: the group joined,
// the sender filter, the re-join after silence, and what they have done.
#ifndef WJ2RV_LEVEL2_RECEIVE_MARKET_ENDPOINT_H
#define WJ2RV_LEVEL2_RECEIVE_MARKET_ENDPOINT_H

#include <chrono>
#include <cstdint>

#include "receive/endpoint_config.h"
#include "receive/group_membership.h"
#include "receive/sender_filter.h"

namespace wj::receive {

// A market's multicast settings and counts; the texts are "" when unset.
struct MulticastStatus {
  const char* group;
  const char* iface;
  const char* source;
  std::uint64_t foreign;  // datagrams from other senders, never decoded
  std::uint64_t rejoins;  // leaves and joins after silence
};

class MarketEndpoint {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MarketEndpoint(decode::Market market) { config_.market = market; }

  // Takes `config` for the socket about to be opened.
  void configure(const EndpointConfig& config);
  // Whether the market's port is bound with address reuse (with a group:
  // other receivers of the machine may take the same group and port).
  bool reuse_address() const { return config_.has_group; }
  // Joins the group on the freshly bound `handle`, if there is one, and
  // starts the filter and the silence clock. 0, or -1 after one LM_ERROR.
  int open(ACE_HANDLE handle, Clock::time_point now);

  // Whether a datagram from `sender` (host byte order) may be decoded; notes
  // the feed as heard when it may.
  bool accepts(std::uint32_t sender) {
    if (!filter_.accepts(sender)) return false;
    if (config_.rejoin_s > 0) last_heard_ = Clock::now();
    return true;
  }
  bool filters_senders() const { return filter_.active(); }
  // The group's address as configured (host order); 0 without one.
  std::uint32_t group_address() const { return config_.has_group ? config_.group : 0; }

  // Whether this endpoint ever re-joins: open, with a group and rejoin_s.
  bool rejoins() const { return open_ && config_.has_group && config_.rejoin_s > 0; }
  // How long from `now` until the next re-join is due; max() when never.
  Clock::duration rejoin_wait(Clock::time_point now) const;
  // After rejoin_s seconds without a datagram: leaves and joins again, with
  // one LM_WARNING line, and waits rejoin_s seconds more.
  void rejoin_if_silent(ACE_HANDLE handle, Clock::time_point now);

  MulticastStatus status() const;
  std::uint64_t foreign_count() const { return filter_.foreign_count(); }
  std::uint64_t rejoin_count() const { return rejoins_; }

 private:
  EndpointConfig config_;
  GroupMembership membership_;
  SenderFilter filter_;
  Clock::time_point last_heard_{};
  bool open_ = false;
  std::uint64_t rejoins_ = 0;
};

}  // namespace wj::receive

#endif
