#include "atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wj::stat {
namespace {

namespace fs = std::filesystem;

// Attempts at a free temporary name before giving up: each name carries the
// process id, so only a leftover of an earlier run of this id collides.
constexpr int name_attempts = 100;

#if defined(_WIN32)
int open_exclusive(const std::string& name) {
  return ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long long write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size > 1u << 30 ? 1u << 30 : size));
}
bool flush_to_disk(int fd) { return ::_commit(fd) == 0; }
int close_file(int fd) { return ::_close(fd); }
int process_id() { return static_cast<int>(::GetCurrentProcessId()); }
// MoveFileEx replaces an existing file, which rename() does not on Windows.
bool rename_over(const std::string& from, const std::string& to, std::string& why) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  why = std::system_category().message(static_cast<int>(::GetLastError()));
  return false;
}
#else
int open_exclusive(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
bool flush_to_disk(int fd) { return ::fsync(fd) == 0; }
int close_file(int fd) { return ::close(fd); }
int process_id() { return static_cast<int>(::getpid()); }
bool rename_over(const std::string& from, const std::string& to, std::string& why) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  why = std::strerror(errno);
  return false;
}
#endif

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const long long n = write_some(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
  const fs::path target(path);
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") {
    error = path + ": not a file name";
    return false;
  }
  const fs::path folder = target.parent_path();
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < name_attempts && fd < 0; ++attempt) {
    const std::string name =
        "." + base + "." + std::to_string(process_id()) + "." + std::to_string(attempt) + ".tmp";
    temporary = (folder.empty() ? fs::path(name) : folder / name).string();
    fd = open_exclusive(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  const auto fail = [&](const std::string& what) {
    std::remove(temporary.c_str());
    error = what;
    return false;
  };
  if (!write_all(fd, text)) {
    const std::string why = std::strerror(errno);
    close_file(fd);
    return fail(temporary + ": " + why);
  }
  if (!flush_to_disk(fd)) {
    const std::string why = std::strerror(errno);
    close_file(fd);
    return fail(temporary + ": " + why);
  }
  if (close_file(fd) != 0) return fail(temporary + ": " + std::strerror(errno));
  std::string why;
  if (!rename_over(temporary, path, why)) return fail(path + ": " + why);
  return true;
}

}  // namespace wj::stat
