// wjudp.log as one receiver appends to it. Every line is written and flushed
// as it comes. The file is opened at the first line, without following a
// symbolic link and only when it is a regular file (a FIFO is never waited
// on); whether the path still names the open file is looked at most once a
// check_interval, and a log renamed away (or deleted, or replaced) is then
// closed and the path opened anew. Until then lines go on into the renamed
// file, so a renaming rotation loses none. A log truncated in place
// (copytruncate) is written on at its new end: it is opened for appending.
#ifndef WJ2RV_LEVEL2_RECEIVE_LOG_FILE_H
#define WJ2RV_LEVEL2_RECEIVE_LOG_FILE_H

#include <chrono>
#include <cstdio>

#include "platform/host_paths.h"

namespace wj {

class LogFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto check_interval = std::chrono::seconds(1);

  // The log at `path` (null or "": none, every line is dropped).
  explicit LogFile(const char* path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `text` (whole lines). A log that cannot be opened is tried
  // again with the next text (its text is lost), and the first failure in
  // the process is one LM_WARNING line with the path and the reason.
  void write(const char* text, Clock::time_point now);

  // The path; "" when none.
  const char* path() const { return path_; }

 private:
  char path_[host_path_size];
  std::FILE* file_ = nullptr;
  Clock::time_point next_check_{};  // of the path, while file_ is open
};

}  // namespace wj

#endif
