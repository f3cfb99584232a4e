// The two markets the plug-in receives, each on its own port, with its own
// feed layout, market clock and batch.
#ifndef WJ2RV_LEVEL2_DECODE_MARKET_H
#define WJ2RV_LEVEL2_DECODE_MARKET_H

namespace wj::decode {

enum class Market { sh, sz };

// The market's name in the tag of its log lines (platform/log_tag.h).
constexpr const char* market_tag(Market market) noexcept {
  return market == Market::sh ? "sh" : "sz";
}

}  // namespace wj::decode

#endif
