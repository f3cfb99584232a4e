#include "receive/log_file.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cstring>

#include "platform/file_access.h"

namespace wj {
namespace {

// Once per process, whichever receiver meets it first: the log lines that
// could not be written are lost, and nothing else shows it.
void warn_log_unopened(const char* path, int error) {
  static constinit std::atomic<bool> warned{false};
  if (warned.exchange(true, std::memory_order_relaxed)) return;
  ACE_ERROR(
      (LM_WARNING, "%s: %s; receiving without the log\n", path, platform::file_error_text(error)));
}

}  // namespace

LogFile::LogFile(const char* path) {
  path_[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof path_) std::strcpy(path_, path);
}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::write(const char* text, Clock::time_point now) {
  if (path_[0] == '\0') return;
  if (file_ != nullptr && now >= next_check_) {
    next_check_ = now + check_interval;
    if (!platform::names_open_file(path_, file_)) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  if (file_ == nullptr) {
    int error = 0;
    file_ = platform::open_append_file(path_, error);
    if (file_ == nullptr) {
      warn_log_unopened(path_, error);
      return;
    }
    next_check_ = now + check_interval;
  }
  if (file_ == nullptr) return;
  std::fputs(text, file_);
  std::fflush(file_);
}

}  // namespace wj
