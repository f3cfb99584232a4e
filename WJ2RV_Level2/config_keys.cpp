#include "config_keys.h"

#include "wj2rv_stats.h"

namespace wj {

namespace {

// The counters file names the keys by its own list, bit by bit.
constexpr const char* file_key_names[] = {WJ_STATS_KEY_NAMES};
static_assert(config_key_count == sizeof file_key_names / sizeof file_key_names[0] &&
              config_key_count <= WJ_STATS_KEY_BITS);
constexpr bool same_keys() {
  for (std::size_t i = 0; i < config_key_count; ++i) {
    if (std::string_view(config_keys[i].name) != file_key_names[i]) return false;
  }
  return true;
}
static_assert(same_keys(), "config_keys and WJ_STATS_KEY_NAMES in one order");

char fold_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1a'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Scan {
  SectionLineVisitor visit;
  void* context;
  bool seen[config_key_count] = {};
};

void classify(void* context, std::string_view raw_name, bool has_value,
              std::string_view raw_value) {
  Scan& scan = *static_cast<Scan*>(context);
  SectionLine line{trim(raw_name), has_value, trim(raw_value), LineUse::used, -1};
  const std::string_view name = line.name;
  if (!name.empty() && (name.front() == ';' || name.front() == '#')) {
    line.use = LineUse::comment;
  } else if (name.empty()) {
    line.use = LineUse::not_key_value;
  } else if (!equal_ignoring_case(name.substr(0, plugin_key_prefix.size()), plugin_key_prefix)) {
    line.use = LineUse::not_its_own;
  } else if ((line.key = config_key_index(name)) == -1) {
    line.use = LineUse::unknown_key;
  } else if (scan.seen[line.key]) {
    line.use = LineUse::repeated;
  } else {
    scan.seen[line.key] = true;
    if (!has_value) {
      line.use = LineUse::not_key_value;
    } else if (config_keys[line.key].kind == KeyKind::integer && !has_leading_digit(line.value)) {
      // An empty value reads as the default; any other text without digits as 0.
      std::string_view text = line.value;
      if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
          text.back() == text.front())
        text = text.substr(1, text.size() - 2);
      if (!text.empty()) line.use = LineUse::no_digits;
    }
  }
  scan.visit(scan.context, line);
}

}  // namespace

int config_key_index(std::string_view name) {
  for (std::size_t i = 0; i < config_key_count; ++i) {
    if (equal_ignoring_case(name, config_keys[i].name)) return static_cast<int>(i);
  }
  return -1;
}

const char* line_use_text(LineUse use) noexcept {
  switch (use) {
    case LineUse::used:
      return "used";
    case LineUse::comment:
      return "a comment";
    case LineUse::not_its_own:
      return "not a key of the plug-in's";
    case LineUse::not_key_value:
      return "not key=value; ignored";
    case LineUse::unknown_key:
      return "not a key the plug-in reads; ignored";
    case LineUse::repeated:
      return "repeated; only the first line of a key counts";
    case LineUse::no_digits:
      return "no digits; read as 0";
  }
  return "";
}

bool for_each_section_line(const platform::Profile& profile, SectionLineVisitor visit,
                           void* context) {
  Scan scan{visit, context};
  return platform::for_each_profile_line(config_section, profile, &classify, &scan);
}

bool has_leading_digit(std::string_view value) noexcept {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  std::size_t at = 0;
  while (at < value.size() && static_cast<unsigned char>(value[at]) <= ' ') ++at;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) ++at;
  return at < value.size() && value[at] >= '0' && value[at] <= '9';
}

}  // namespace wj
