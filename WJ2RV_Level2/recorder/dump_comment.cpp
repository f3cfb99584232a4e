#include "recorder/dump_comment.h"

#include <cstdio>
#include <cstring>

namespace wj::recorder {
namespace {

struct Phrase {
  const char* gbk;
  const char* utf8;
};

// The phrases of the two packet error lines (feed_decoder.h), the longer of
// two that start alike first.
constexpr Phrase phrases[] = {
    // 收到错误数据类型
    {"\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xc0\xe0\xd0\xcd",
     "\xe6\x94\xb6\xe5\x88\xb0\xe9\x94\x99\xe8\xaf\xaf\xe6\x95\xb0\xe6\x8d\xae\xe7\xb1\xbb\xe5\x9e"
     "\x8b"},
    // 收到错误数据包
    {"\xca\xd5\xb5\xbd\xb4\xed\xce\xf3\xca\xfd\xbe\xdd\xb0\xfc",
     "\xe6\x94\xb6\xe5\x88\xb0\xe9\x94\x99\xe8\xaf\xaf\xe6\x95\xb0\xe6\x8d\xae\xe5\x8c\x85"},
    // 包头
    {"\xb0\xfc\xcd\xb7", "\xe5\x8c\x85\xe5\xa4\xb4"},
    // 数据
    {"\xca\xfd\xbe\xdd", "\xe6\x95\xb0\xe6\x8d\xae"},
    // 重置接收缓冲
    {"\xd6\xd8\xd6\xc3\xbd\xd3\xca\xd5\xbb\xba\xb3\xe5",
     "\xe9\x87\x8d\xe7\xbd\xae\xe6\x8e\xa5\xe6\x94\xb6\xe7\xbc\x93\xe5\x86\xb2"},
};

const char* description(Trigger trigger) {
  switch (trigger) {
    case Trigger::bad_header:
      return "a datagram whose first byte is not '#'";
    case Trigger::bad_type:
      return "a byte that is no record type";
    case Trigger::cut:
      return "a record cut short by the end of its datagram";
    case Trigger::oversized:
      return "a datagram over its read's limit";
    case Trigger::time_rejected:
      return "a record the time test rejected";
    case Trigger::clock_backwards:
      return "a market clock record older than the market clock";
    case Trigger::kernel_drops:
      return "the socket's drop count rose";
    case Trigger::operator_request:
      return "asked for with wj2rv_stat --dump";
  }
  return "unknown";
}

}  // namespace

std::size_t log_line_as_utf8(const char* gbk, char* out, std::size_t size) noexcept {
  if (size == 0) return 0;
  std::size_t used = 0;
  std::size_t length = std::strlen(gbk);
  if (length > 0 && gbk[length - 1] == '\n') --length;
  // Appends `n` bytes whole or not at all; false once the text is full.
  auto append = [&](const char* text, std::size_t n) {
    if (n >= size - used) return false;
    std::memcpy(out + used, text, n);
    used += n;
    return true;
  };
  std::size_t at = 0;
  bool room = true;
  while (at < length && room) {
    const auto byte = static_cast<unsigned char>(gbk[at]);
    if (byte < 0x80) {
      room = append(gbk + at, 1);
      ++at;
      continue;
    }
    const Phrase* match = nullptr;
    for (const Phrase& phrase : phrases) {
      const std::size_t n = std::strlen(phrase.gbk);
      if (n <= length - at && std::memcmp(gbk + at, phrase.gbk, n) == 0) {
        match = &phrase;
        break;
      }
    }
    if (match != nullptr) {
      room = append(match->utf8, std::strlen(match->utf8));
      at += std::strlen(match->gbk);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      room = append(escaped, 4);
      ++at;
    }
  }
  out[used] = '\0';
  return used;
}

void write_dump_comment(Trigger trigger, const char* log_line, char* out,
                        std::size_t size) noexcept {
  if (size == 0) return;
  const int n = std::snprintf(out, size, "%s: %s", trigger_name(trigger), description(trigger));
  if (n < 0 || static_cast<std::size_t>(n) >= size || log_line == nullptr || *log_line == '\0')
    return;
  std::size_t used = static_cast<std::size_t>(n);
  static constexpr char separator[] = "; log: ";
  if (sizeof separator - 1 >= size - used) return;
  std::memcpy(out + used, separator, sizeof separator);
  used += sizeof separator - 1;
  log_line_as_utf8(log_line, out + used, size - used);
}

}  // namespace wj::recorder
