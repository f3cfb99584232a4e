#include "config_facts.h"

#include <cstdio>
#include <cstring>

namespace wj {

namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The length of `text` cut to at most `room` bytes, never within a UTF-8
// character.
std::size_t cut_length(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t n = room;
  while (n > 0 && continues_character(text[n])) --n;
  return n;
}

}  // namespace

std::size_t put_text(char* field, std::size_t size, std::string_view text) {
  if (size == 0) return 0;
  const std::size_t n = cut_length(text, size - 1);
  if (n != 0) std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
  return n;
}

std::uint64_t ini_load_code(platform::Profile::Load load) {
  using Load = platform::Profile::Load;
  switch (load) {
    case Load::read:
      return WJ_STATS_INI_READ;
    case Load::missing:
      return WJ_STATS_INI_MISSING;
    case Load::not_regular:
      return WJ_STATS_INI_NOT_REGULAR;
    case Load::too_large:
      return WJ_STATS_INI_TOO_LARGE;
    case Load::failed:
      return WJ_STATS_INI_FAILED;
  }
  return WJ_STATS_INI_NONE;
}

void mark_key(std::uint64_t& mask, std::string_view name) {
  const int key = config_key_index(name);
  if (key >= 0) mask |= std::uint64_t{1} << key;
}

std::uint64_t keys_in_file(const platform::Profile& profile) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < config_key_count; ++i) {
    // Only whether there is a value: any text that fits is enough.
    char value[256];
    if (platform::read_profile_string(config_section, config_keys[i].name, "", value, sizeof value,
                                      profile) != 0)
      mask |= std::uint64_t{1} << i;
  }
  return mask;
}

void note_ignored_line(wj_stats_config& facts, const SectionLine& line) {
  if (!is_ignored(line.use)) return;
  const std::uint64_t kept = facts.ignored_lines++;
  if (kept >= WJ_STATS_IGNORED_SHOWN) return;
  const char* why = line_use_text(line.use);
  const std::string_view name = line.name.empty() ? std::string_view("(no name)") : line.name;
  // The name gives way to the reason; the reason is ASCII, so the last cut,
  // if any, splits no character either.
  const std::size_t tail = sizeof ": " - 1 + std::strlen(why);
  const std::size_t room = WJ_STATS_IGNORED_TEXT - 1 > tail ? WJ_STATS_IGNORED_TEXT - 1 - tail : 0;
  char text[WJ_STATS_IGNORED_TEXT];
  std::snprintf(text, sizeof text, "%.*s: %s", static_cast<int>(cut_length(name, room)),
                name.data(), why);
  put_text(facts.ignored[kept], text);
}

}  // namespace wj
