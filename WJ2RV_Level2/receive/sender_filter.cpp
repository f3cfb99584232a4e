#include "receive/sender_filter.h"

#include <ace/Log_Msg.h>

#include "platform/log_tag.h"

namespace wj::receive {

void SenderFilter::expect(std::uint32_t source, decode::Market market, const char* key,
                          const char* source_text) {
  *this = SenderFilter{};
  active_ = true;
  market_ = market;
  source_ = source;
  key_ = key;
  source_text_ = source_text;
}

void SenderFilter::count_foreign(std::uint32_t sender) {
  ++foreign_;
  for (std::size_t i = 0; i < seen_count_; ++i) {
    if (seen_[i] == sender) return;
  }
  if (seen_count_ < remembered_senders) {
    seen_[seen_count_++] = sender;
    ACE_ERROR((LM_WARNING,
               WJ_MARKET_LOG_TAG
               "%s=%s: datagram from %u.%u.%u.%u dropped, not the feed's sender (further ones "
               "from it are counted, not logged)\n",
               decode::market_tag(market_), key_, source_text_, sender >> 24, sender >> 16 & 0xFFu,
               sender >> 8 & 0xFFu, sender & 0xFFu));
    return;
  }
  if (!overflow_logged_) {
    overflow_logged_ = true;
    ACE_ERROR((LM_WARNING,
               WJ_MARKET_LOG_TAG
               "%s=%s: datagrams from more than %u other senders; further senders are counted, "
               "not logged\n",
               decode::market_tag(market_), key_, source_text_,
               static_cast<unsigned>(remembered_senders)));
  }
}

}  // namespace wj::receive
