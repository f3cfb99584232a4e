#include "feed_counts.h"

#include <cstring>
#include <ctime>
#include <new>

#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "decode/sys_clock.h"

namespace wj::tools {
namespace {

void deliver_to_observer(void* observer, const ExtHqRecord* records, int count,
                         int /*record_size*/) {
  // The pointer must have been stored as a DecodeObserver*, as decode does, because a cast back
  // from void* makes no adjustment for a derived class.
  static_cast<DecodeObserver*>(observer)->on_records(records, count);
}

void log_to_observer(void* observer, const char* text) {
  static_cast<DecodeObserver*>(observer)->on_log(text);
}

bool is_convertible(decode::Market market, char type) {
  return type == '1' || type == '2' || (market == decode::Market::sh && type == '8');
}

}  // namespace

WalkResult walk_datagram(decode::Market market, const char* bytes, std::size_t size) {
  WalkResult result;
  if (size == 0) return result;
  if (bytes[0] != '#') {
    result.end = WalkEnd::bad_header;
    return result;
  }
  std::size_t offset = 9;
  while (offset < size) {
    const char type = bytes[offset];
    const std::size_t length = feed::record_length(market, type);
    if (length == 0) {
      result.end = WalkEnd::bad_type;
      break;
    }
    if (size - offset < length) {
      result.end = WalkEnd::cut;
      break;
    }
    ++result.by_type[static_cast<std::size_t>(type - '0')];
    if (is_convertible(market, type)) ++result.convertible;
    offset += length;
  }
  return result;
}

MarketDecoder::MarketDecoder(decode::Market market)
    : market_(market), state_(std::make_unique<decode::MarketState>()) {
  std::memset(state_.get(), 0, sizeof(decode::MarketState));
}

// Defined where MarketState is a complete type, which the unique_ptr needs to delete it.
MarketDecoder::~MarketDecoder() = default;

void MarketDecoder::decode(const char* bytes, std::size_t size, const platform::LocalTime& now,
                           DecodeObserver& observer) {
  // A capture knows only the datagram's moment: its error lines show that.
  const decode::SysClock moment = decode::make_sys_clock(now);
  const decode::DecodeContext context{moment, decode::RecordSink{&deliver_to_observer, &observer},
                                      decode::LogSink{&log_to_observer, &observer}, *state_,
                                      &moment};
  decode::decode_packet(decode::market_feed(market_), bytes, size, context);
}

bool is_time_error_line(const char* text) {
  // The GBK bytes of the time-error line's opening word.
  static constexpr char time_error[] = "\xb4\xed\xce\xf3\xca\xb1\xbc\xe4";
  // Leaves out the terminating NUL, so this compares a prefix of eight bytes and ignores the rest
  // of the line.
  return std::strncmp(text, time_error, sizeof time_error - 1) == 0;
}

void MarketCounts::add_walk(const WalkResult& walk, std::size_t size) {
  ++datagrams;
  bytes += size;
  // A bad datagram still adds its bytes and the records that came before the fault.
  if (walk.end != WalkEnd::clean) ++bad_datagrams;
  for (std::size_t i = 0; i < by_type.size(); ++i) {
    by_type[i] += walk.by_type[i];
    records += walk.by_type[i];
  }
}

void MarketCounter::count(const char* bytes, std::size_t size, const platform::LocalTime& now,
                          DecodeObserver* sink) {
  const WalkResult walk = walk_datagram(market_, bytes, size);
  counts_.add_walk(walk, size);
  // `delivered` is a running total, so its value before decoding is needed to get this datagram's
  // share. With 5 convertible records and 3 delivered, rejected grows by 2. More delivered than
  // convertible would wrap the unsigned result.
  const std::uint64_t delivered_before = counts_.delivered;
  // Set only while decoding, since the callbacks below run inside that call and forward to it.
  // Null means count without forwarding.
  sink_ = sink;
  decoder_.decode(bytes, size, now, *this);
  sink_ = nullptr;
  counts_.rejected += walk.convertible - (counts_.delivered - delivered_before);
}

void MarketCounter::on_records(const ExtHqRecord* records, int count) {
  counts_.delivered += static_cast<std::uint64_t>(count);
  if (sink_ != nullptr) sink_->on_records(records, count);
}

void MarketCounter::on_log(const char* text) {
  if (is_time_error_line(text)) {
    ++counts_.log_time;
  } else {
    ++counts_.log_packet;
  }
  if (sink_ != nullptr) sink_->on_log(text);
}

const char* market_name(decode::Market market) {
  return market == decode::Market::sh ? "SH" : "SZ";
}

std::string summary_line(decode::Market market, const MarketCounts& c) {
  std::string line = "summary ";
  line += market_name(market);
  const auto field = [&line](const char* name, std::uint64_t value) {
    line += ' ';
    line += name;
    line += '=';
    line += std::to_string(value);
  };
  field("datagrams", c.datagrams);
  field("bad", c.bad_datagrams);
  field("bytes", c.bytes);
  field("records", c.records);
  for (std::size_t i = 0; i < c.by_type.size(); ++i) {
    if (c.by_type[i] == 0) continue;
    const char name[3] = {'t', static_cast<char>('0' + i), '\0'};
    field(name, c.by_type[i]);
  }
  field("delivered", c.delivered);
  field("rejected", c.rejected);
  field("log_packet", c.log_packet);
  field("log_time", c.log_time);
  return line;
}

std::optional<platform::LocalTime> local_time_of(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // The comparison catches a time_t too narrow for the value. localtime_r fills the caller's own
  // struct, so no static buffer is shared between threads.
  if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &parts) == nullptr) {
    return std::nullopt;
  }
  // tm_year counts from 1900, so this keeps the years 1 to 9999. tm_mon counts from 0, hence the 1
  // added below.
  if (parts.tm_year < 1 - 1900 || parts.tm_year > 9999 - 1900) return std::nullopt;
  return platform::LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                             parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace wj::tools
