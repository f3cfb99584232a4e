// wjudp.log as the receivers append to it: each line in one write of its
// own, a log renamed away or truncated followed within check_interval, and
// a bound past which lines are withheld. How the file is opened, followed
// and measured: docs/internals.md, "The log file".
#ifndef WJ2RV_LEVEL2_RECEIVE_LOG_FILE_H
#define WJ2RV_LEVEL2_RECEIVE_LOG_FILE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/host_paths.h"

namespace wj::receive {

class LogFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto check_interval = std::chrono::seconds(1);
  // WJ_UDP_LOG_MB's default: 1 GiB.
  static constexpr std::uint64_t default_bound = std::uint64_t{1024} << 20;
  // Kept free below the bound for the stop line, so that it is the file's
  // last line and the file never passes the bound.
  static constexpr std::size_t stop_line_room = 256;

  // The log at `path` (null or "": none, every line is dropped), at most
  // `bound` bytes. Opened at the first line, without following a symbolic
  // link and only when it is a regular file, for appending.
  explicit LogFile(const char* path, std::uint64_t bound = default_bound);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void set_bound(std::uint64_t bytes) { bound_ = bytes; }
  std::uint64_t bound() const { return bound_; }

  // Appends `text`, one line. False when the line is not in the log: the
  // log cannot be opened (the first failure in the process is one
  // LM_WARNING line with the path and the reason, and the next line tries
  // again), the system refused the write, or the log is at its bound. A
  // spell of such lines, from the first to the next line written, costs one
  // LM_WARNING line (the open failure's own, when it began with one). True
  // when it was written, and when there is no log path at all.
  bool write(const char* text, Clock::time_point now);

  // The path; "" when none.
  const char* path() const { return path_; }
  // Whether lines are being withheld for the bound: from the stop line on,
  // until the file is renamed away or found shorter than it was.
  bool stopped() const { return stopped_; }

 private:
  // Looks whether the path still names the open file, and at its size.
  void check(Clock::time_point now);
  bool open(Clock::time_point now);
  // The bound is reached: the stop line, the spell's warning.
  void stop();
  // A line is lost for `error` (an errno value).
  void lose(int error);

  char path_[platform::host_path_size];
  std::FILE* file_ = nullptr;
  Clock::time_point next_check_{};  // of the path, while file_ is open
  std::uint64_t bound_;
  std::uint64_t size_ = 0;  // of the open file, as far as this writer knows
  bool stopped_ = false;    // at the bound: lines withheld
  bool losing_ = false;     // since the last line lost, no line written
};

}  // namespace wj::receive

#endif
