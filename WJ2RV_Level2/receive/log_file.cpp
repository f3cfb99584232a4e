#include "receive/log_file.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file_access.h"
#include "platform/log_tag.h"
#include "platform/platform.h"

namespace wj::receive {
namespace {

// Once per process, whichever receiver meets it first: the log lines that
// could not be written are lost, and nothing else shows it.
void warn_log_unopened(const char* path, int error) {
  static constinit std::atomic<bool> warned{false};
  if (warned.exchange(true, std::memory_order_relaxed)) return;
  ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: %s; receiving without the log\n", path,
             platform::file_error_text(error)));
}

}  // namespace

LogFile::LogFile(const char* path, std::uint64_t bound) : bound_(bound) {
  path_[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof path_) std::strcpy(path_, path);
}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::check(Clock::time_point now) {
  next_check_ = now + check_interval;
  if (!platform::names_open_file(path_, file_)) {
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  std::uint64_t size = 0;
  if (!platform::open_file_size(file_, size)) return;
  // Shorter than this writer left it: truncated in place, a fresh start.
  if (size < size_) stopped_ = false;
  size_ = size;
}

bool LogFile::open(Clock::time_point now) {
  int error = 0;
  file_ = platform::open_append_file(path_, error);
  if (file_ == nullptr) {
    warn_log_unopened(path_, error);
    losing_ = true;
    return false;
  }
  // Each line is one write; none waits in a buffer.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  size_ = 0;
  platform::open_file_size(file_, size_);
  stopped_ = false;
  next_check_ = now + check_interval;
  return true;
}

bool LogFile::write(const char* text, Clock::time_point now) {
  if (path_[0] == '\0') return true;
  if (file_ != nullptr && now >= next_check_) check(now);
  if (file_ == nullptr && !open(now)) return false;
  if (stopped_) return false;
  const std::size_t length = std::strlen(text);
  const std::uint64_t stored = length + platform::line_end_extra;
  const std::uint64_t line_limit = bound_ > stop_line_room ? bound_ - stop_line_room : 0;
  if (size_ > line_limit || stored > line_limit - size_) {
    stop();
    return false;
  }
  if (std::fwrite(text, 1, length, file_) != length || std::fflush(file_) != 0) {
    const int error = errno;
    std::clearerr(file_);
    // Part of the line may be in the file.
    platform::open_file_size(file_, size_);
    lose(error);
    return false;
  }
  size_ += stored;
  losing_ = false;
  return true;
}

void LogFile::stop() {
  stopped_ = true;
  const platform::LocalTime t = platform::local_time();
  char line[stop_line_room];
  const int length = std::snprintf(
      line, sizeof line,
      "%d%02d%02d %02d:%02d:%02d wjudp.log is at its bound of %llu bytes (WJ_UDP_LOG_MB): "
      "no more lines until it is rotated\n",
      t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<unsigned long long>(bound_));
  bool written = false;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line &&
      size_ + static_cast<std::uint64_t>(length) + platform::line_end_extra <= bound_) {
    written = std::fwrite(line, 1, static_cast<std::size_t>(length), file_) ==
                  static_cast<std::size_t>(length) &&
              std::fflush(file_) == 0;
    if (written) {
      size_ += static_cast<std::uint64_t>(length) + platform::line_end_extra;
    } else {
      std::clearerr(file_);
    }
  }
  if (losing_) return;
  losing_ = true;
  ACE_ERROR((LM_WARNING,
             WJ_LOG_TAG
             "%s: at its bound of %Q bytes (WJ_UDP_LOG_MB)%s; its lines are counted as lost, "
             "not written, until it is rotated\n",
             path_, static_cast<ACE_UINT64>(bound_),
             written ? "" : ", no room for the line that says so"));
}

void LogFile::lose(int error) {
  if (losing_) return;
  losing_ = true;
  ACE_ERROR((LM_WARNING,
             WJ_LOG_TAG "%s: %s; its lines are counted as lost until one can be written again\n",
             path_, std::strerror(error)));
}

}  // namespace wj::receive
