// Warning and critical thresholds in the monitoring-plugins range syntax:
//   10      alert below 0 or above 10
//   10:     alert below 10
//   ~:10    alert above 10
//   10:20   alert outside 10 to 20
//   @10:20  alert inside 10 to 20 (bounds included)
// A bound is a finite decimal number; "~" as the start is minus infinity.
#ifndef WJ_TOOLS_STAT_CHECK_RANGE_H
#define WJ_TOOLS_STAT_CHECK_RANGE_H

#include <string>

namespace wj::stat {

struct CheckRange {
  double start = 0;
  double end = 0;
  bool start_open = false;  // "~": no lower bound
  bool end_open = false;    // "10:": no upper bound
  bool inside = false;      // "@": alert inside, not outside
  std::string text;         // as given, for the performance data

  // Whether `value` raises the alert.
  bool alerts(double value) const;
};

// Reads `text`; false, with `error` saying what is wrong, when it is no
// range (an empty text, an unknown character, a start above the end).
bool parse_check_range(const std::string& text, CheckRange& range, std::string& error);

}  // namespace wj::stat

#endif
