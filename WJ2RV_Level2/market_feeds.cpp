// Which record table decodes which market.
#include "feed_decoder.h"
#include "sh_records.h"
#include "sz_records.h"

namespace wj {

const MarketFeed& market_feed(Market market) { return market == Market::sh ? sh_feed : sz_feed; }

}  // namespace wj
