// A checksum of every record a host receives, per market, in delivery order:
// 64-bit FNV-1a over the records' bytes. wj2rv_quote_host and wj2rv_feed_sim print the
// same line, so a long run can be checked record for record without storing
// the records.
#ifndef WJ_TOOLS_COMMON_RECORD_CHECKSUM_H
#define WJ_TOOLS_COMMON_RECORD_CHECKSUM_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/record_text.h"

namespace wj::tools {

class RecordChecksums {
 public:
  // Adds one record_size-byte record to its market's checksum.
  void add(const unsigned char* record) {
    const std::optional<decode::Market> market = record_market(record);
    mix(!market ? other_ : *market == decode::Market::sh ? sh_ : sz_, record);
  }

  // "checksum SH=<16 hex digits> SZ=<16 hex digits>"
  std::string line() const {
    char text[64];
    std::snprintf(text, sizeof text, "checksum SH=%016" PRIx64 " SZ=%016" PRIx64, sh_, sz_);
    return text;
  }

 private:
  static constexpr std::uint64_t offset_basis = 0xcbf29ce484222325u;
  static constexpr std::uint64_t prime = 0x100000001b3u;

  static void mix(std::uint64_t& hash, const unsigned char* record) {
    for (std::size_t i = 0; i < record_size; ++i) hash = (hash ^ record[i]) * prime;
  }

  std::uint64_t sh_ = offset_basis;
  std::uint64_t sz_ = offset_basis;
  std::uint64_t other_ = offset_basis;
};

}  // namespace wj::tools

#endif
