#include "feed_counts.h"

#include <cstring>
#include <ctime>
#include <new>

#include "feed_decoder.h"
#include "quote_record.h"
#include "sh_records.h"
#include "sys_clock.h"
#include "sz_records.h"

namespace wj::tools {
namespace {

thread_local Decode_Observer* current_observer = nullptr;
thread_local platform::Local_Time current_time{};

void deliver_to_observer(const ExtHqRecord* records, int count, int /*record_size*/) {
  if (current_observer != nullptr) current_observer->on_records(records, count);
}

void log_to_observer(void* observer, const char* text) {
  static_cast<Decode_Observer*>(observer)->on_log(text);
}

platform::Local_Time read_current_time() { return current_time; }

bool is_convertible(feed::Market market, char type) {
  return type == '1' || type == '2' || (market == feed::Market::sh && type == '8');
}

}  // namespace

Walk_Result walk_datagram(feed::Market market, const char* bytes, std::size_t size) {
  Walk_Result result;
  if (size == 0) return result;
  if (bytes[0] != '#') {
    result.end = Walk_End::bad_header;
    return result;
  }
  std::size_t offset = 9;
  while (offset < size) {
    const char type = bytes[offset];
    const std::size_t length = feed::record_length(market, type);
    if (length == 0) {
      result.end = Walk_End::bad_type;
      break;
    }
    if (size - offset < length) {
      result.end = Walk_End::cut;
      break;
    }
    ++result.by_type[static_cast<std::size_t>(type - '0')];
    if (is_convertible(market, type)) ++result.convertible;
    offset += length;
  }
  return result;
}

Market_Decoder::Market_Decoder(feed::Market market)
    : market_(market), state_(std::make_unique<MarketState>()) {
  std::memset(state_.get(), 0, sizeof(MarketState));
}

Market_Decoder::~Market_Decoder() = default;

void Market_Decoder::decode(const char* bytes, std::size_t size, const platform::Local_Time& now,
                            Decode_Observer& observer) {
  Decode_Observer* const saved_observer = current_observer;
  current_observer = &observer;
  current_time = now;
  const Decode_Context context{make_sys_clock(now), &read_current_time, &deliver_to_observer,
                               Log_Sink{&log_to_observer, &observer}, *state_};
  if (market_ == feed::Market::sh) {
    decode_sh_packet(bytes, size, context);
  } else {
    decode_sz_packet(bytes, size, context);
  }
  current_observer = saved_observer;
}

bool is_time_error_line(const char* text) {
  // The GBK bytes of the time-error line's opening word.
  static constexpr char time_error[] = "\xb4\xed\xce\xf3\xca\xb1\xbc\xe4";
  return std::strncmp(text, time_error, sizeof time_error - 1) == 0;
}

void Market_Counts::add_walk(const Walk_Result& walk, std::size_t size) {
  ++datagrams;
  bytes += size;
  if (walk.end != Walk_End::clean) ++bad_datagrams;
  for (std::size_t i = 0; i < by_type.size(); ++i) {
    by_type[i] += walk.by_type[i];
    records += walk.by_type[i];
  }
}

void Market_Counter::count(const char* bytes, std::size_t size, const platform::Local_Time& now,
                           Decode_Observer* sink) {
  const Walk_Result walk = walk_datagram(market_, bytes, size);
  counts_.add_walk(walk, size);
  const std::uint64_t delivered_before = counts_.delivered;
  sink_ = sink;
  decoder_.decode(bytes, size, now, *this);
  sink_ = nullptr;
  counts_.rejected += walk.convertible - (counts_.delivered - delivered_before);
}

void Market_Counter::on_records(const ExtHqRecord* records, int count) {
  counts_.delivered += static_cast<std::uint64_t>(count);
  if (sink_ != nullptr) sink_->on_records(records, count);
}

void Market_Counter::on_log(const char* text) {
  if (is_time_error_line(text)) {
    ++counts_.log_time;
  } else {
    ++counts_.log_packet;
  }
  if (sink_ != nullptr) sink_->on_log(text);
}

const char* market_name(feed::Market market) { return market == feed::Market::sh ? "SH" : "SZ"; }

std::string summary_line(feed::Market market, const Market_Counts& c) {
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

std::optional<platform::Local_Time> local_time_of(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &parts) == nullptr) {
    return std::nullopt;
  }
  if (parts.tm_year < 1 - 1900 || parts.tm_year > 9999 - 1900) return std::nullopt;
  return platform::Local_Time{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                              parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace wj::tools
