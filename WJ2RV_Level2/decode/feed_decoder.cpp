#include "decode/feed_decoder.h"

#include <cstdio>
#include <cstring>

namespace wj::decode {
namespace {

// Formats `format` with the local date and time of the moment (or the
// context's fixed log time) and `byte`, and logs it. The six fields come back
// whole from the clock's YYYYMMDD and HHMMSS (month, day, hour, minute and
// second are each below 100). A zero
// byte would end the text at the "%c" (the log takes a zero-terminated text),
// so it is shown as the four characters \x00; every other byte is written as
// it is.
void log_bad_byte(const char* format, char byte, const DecodeContext& context) {
  const SysClock t =
      context.log_time != nullptr ? *context.log_time : make_sys_clock(platform::local_time());
  char text[256];
  const int length = std::snprintf(text, sizeof text, format, t.date / 10000, t.date / 100 % 100,
                                   t.date % 100, t.hhmmss / 10000, t.hhmmss / 100 % 100,
                                   t.hhmmss % 100, static_cast<unsigned char>(byte));
  if (length < 0) return;
  constexpr char zero_shown[] = "\\x00";
  constexpr std::size_t extra = sizeof zero_shown - 2;  // replaces the one zero byte
  if (byte == 0 && static_cast<std::size_t>(length) + extra < sizeof text) {
    // The format's only zero-producing conversion is the "%c".
    const std::size_t at = std::strlen(text);
    std::memmove(text + at + 1 + extra, text + at + 1, static_cast<std::size_t>(length) - at);
    std::memcpy(text + at, zero_shown, sizeof zero_shown - 1);
  }
  context.log(text);
}

// Stores a market clock record; a time lower than the stored one (unsigned,
// dates not compared) is reported on standard output first, and the first
// such record of the packet noted in `tally`.
void store_clock(MarketClock& clock, const char* record, PacketTally& tally) {
  const std::uint32_t stored = clock.time();
  const std::uint32_t received = load_le<std::uint32_t>(record + market_clock_time);
  if (received < stored) {
    const auto prev = static_cast<std::int32_t>(stored);
    const auto cur = static_cast<std::int32_t>(received);
    std::printf(clock_error_format, prev, cur);
    if (tally.clock_backwards++ == 0) {
      tally.backwards_prev_time = prev;
      tally.backwards_cur_time = cur;
    }
  }
  std::memcpy(clock.bytes, record, market_clock_size);
}

const RecordType* find_type(const MarketFeed& feed, char type) {
  const unsigned char c = static_cast<unsigned char>(type);
  if (c < '0' || c > '9') return nullptr;
  const RecordType& entry = feed.types[c - '0'];
  return entry.length == 0 ? nullptr : &entry;
}

}  // namespace

PacketTally decode_packet(const MarketFeed& feed, const char* packet, std::size_t size,
                          const DecodeContext& context) {
  PacketTally tally{};
  if (size == 0) return tally;

  std::size_t offset = packet_header_size;
  if (packet[0] != packet_start) {
    log_bad_byte(feed.bad_header, packet[0], context);
    tally.end = PacketEnd::bad_header;
    offset = size;
  }
  context.state.batch.count = 0;
  context.state.batch.delivered = 0;

  while (offset < size) {
    const char type = packet[offset];
    const RecordType* entry = find_type(feed, type);
    if (entry == nullptr) {
      log_bad_byte(feed.bad_type, type, context);
      tally.end = PacketEnd::bad_type;
      break;
    }
    // A record cut by the end of the packet ends the walk: a skipped one
    // would have stepped past the end anyway, and a converted or clock
    // record cannot be read whole.
    if (size - offset < entry->length) {
      tally.end = PacketEnd::cut;
      break;
    }

    const char* record = packet + offset;
    ++tally.by_type[type - '0'];
    if (type == feed.clock_type) {
      ++tally.clock_records;
      store_clock(context.state.clock, record, tally);
    } else if (entry->convert != nullptr) {
      ++tally.convertible;
      entry->convert(record, context);
    }
    offset += entry->length;
  }

  flush_batch(context.state, context.records);
  tally.delivered = context.state.batch.delivered;
  return tally;
}

}  // namespace wj::decode
