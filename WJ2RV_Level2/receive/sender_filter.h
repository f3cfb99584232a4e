// Keeps datagrams from anyone but the feed's sender away from the decoder:
// each foreign one is counted, and the first from each new sender address is
// logged once through ACE (LM_WARNING). At most remembered_senders addresses
// are remembered; beyond them one more line says so, and further senders are
// only counted. So a flood from many addresses writes a bounded log.
#ifndef WJ2RV_LEVEL2_RECEIVE_SENDER_FILTER_H
#define WJ2RV_LEVEL2_RECEIVE_SENDER_FILTER_H

#include <cstddef>
#include <cstdint>

#include "decode/market.h"

namespace wj::receive {

class SenderFilter {
 public:
  static constexpr std::size_t remembered_senders = 16;

  // Accepts only `source` (host byte order) from now on; `market`, `key` and
  // `source_text` name the setting in the log lines (kept, not copied).
  void expect(std::uint32_t source, decode::Market market, const char* key,
              const char* source_text);
  bool active() const { return active_; }

  // True when a datagram from `sender` (host byte order) is the feed's, or
  // no sender was set; otherwise counts it as foreign and logs a new sender.
  bool accepts(std::uint32_t sender) {
    if (!active_ || sender == source_) return true;
    count_foreign(sender);
    return false;
  }

  // Datagrams from other senders since expect().
  std::uint64_t foreign_count() const { return foreign_; }

 private:
  void count_foreign(std::uint32_t sender);

  bool active_ = false;
  std::uint32_t source_ = 0;
  decode::Market market_ = decode::Market::sh;  // whose lines they are
  const char* key_ = "";
  const char* source_text_ = "";
  std::uint64_t foreign_ = 0;
  std::uint32_t seen_[remembered_senders] = {};
  std::size_t seen_count_ = 0;
  bool overflow_logged_ = false;
};

}  // namespace wj::receive

#endif
