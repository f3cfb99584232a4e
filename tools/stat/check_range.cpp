/*
 * Parses threshold ranges and tests values against them. parse_check_range strips the "@", splits
 * at the first colon and reads each bound through read_bound into a local CheckRange, whose flags
 * and bounds alerts later uses. The caller's range is assigned once the whole text has passed, so
 * a refused text leaves it as it was.
 */
#include "check_range.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace wj::stat {
namespace {

bool read_bound(const std::string& text, double& value) {
  if (text.empty()) return false;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // "10s" fails on stop == end; "inf" and "nan" do parse, and isfinite refuses them.
  return error == std::errc{} && stop == end && std::isfinite(value);
}

}  // namespace

bool CheckRange::alerts(double value) const {
  const bool within = (start_open || value >= start) && (end_open || value <= end);
  return inside ? within : !within;
}

bool parse_check_range(const std::string& text, CheckRange& range, std::string& error) {
  CheckRange r;
  r.text = text;
  std::string rest = text;
  if (!rest.empty() && rest.front() == '@') {
    r.inside = true;
    rest.erase(0, 1);
  }
  const std::size_t colon = rest.find(':');
  // Without a colon the number is the end and the start is 0: "10" alerts on -1 and 11, not on 10.
  std::string start = colon == std::string::npos ? "0" : rest.substr(0, colon);
  const std::string end = colon == std::string::npos ? rest : rest.substr(colon + 1);
  const auto refuse = [&](const std::string& why) {
    error = "'" + text + "' is not a range (" + why + "; e.g. 10, 10:, ~:10, 10:20, @10:20)";
    return false;
  };
  if (rest.empty()) return refuse("empty");
  if (start == "~") {
    r.start_open = true;
  } else if (start.empty()) {
    r.start = 0;  // ":10" is "0:10"
  } else if (!read_bound(start, r.start)) {
    return refuse("'" + start + "' is not a finite decimal number");
  }
  if (end.empty()) {
    if (colon == std::string::npos) return refuse("no end");
    r.end_open = true;
  } else if (!read_bound(end, r.end)) {
    return refuse("'" + end + "' is not a finite decimal number");
  }
  if (!r.start_open && !r.end_open && r.start > r.end) return refuse("its start is above its end");
  range = r;
  return true;
}

}  // namespace wj::stat
