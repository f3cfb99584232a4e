// Which record table decodes which market.
#include "decode/feed_decoder.h"
#include "decode/sh_records.h"
#include "decode/sz_records.h"

namespace wj::decode {

const MarketFeed& market_feed(Market market) noexcept {
  return market == Market::sh ? sh_feed : sz_feed;
}

}  // namespace wj::decode
