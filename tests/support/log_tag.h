// The plug-in's lines through ACE as tests compare them: the tag that
// starts each one ("[wj2rv_level2] " or "[wj2rv_level2 sh] ", the local
// time and the level) checked and taken off, so that a test compares the
// line's own text.
#ifndef WJ_TESTS_SUPPORT_LOG_TAG_H
#define WJ_TESTS_SUPPORT_LOG_TAG_H

#include <regex>
#include <string>

namespace wj::test {

// The tag as a pattern: group 1 the market ("" for none), group 2 the level.
inline const std::regex& log_tag_pattern() {
  static const std::regex tag(
      R"(^\[wj2rv_level2(?: (sh|sz))?\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (LM_[A-Z]+): )");
  return tag;
}

// `line` without its tag; a line without one whole, behind "untagged: ",
// which no expected line has. `market` and `level`, when given, get the
// tag's market ("" for none) and level.
inline std::string untagged(const std::string& line, std::string* market = nullptr,
                            std::string* level = nullptr) {
  std::smatch match;
  if (!std::regex_search(line, match, log_tag_pattern())) return "untagged: " + line;
  if (market != nullptr) *market = match[1];
  if (level != nullptr) *level = match[2];
  return match.suffix();
}

}  // namespace wj::test

#endif
