#include "stats_reader.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "printable_text.h"
#include "saturating_time.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace wj::stat {
namespace {

static_assert(sizeof(Snapshot::header) % 8 == 0 && sizeof(wj_stats_market) % 8 == 0);

// The header's own checks, on a copy of it; `size` is the file's size.
OpenStatus check_header(const wj_stats_header& h, std::size_t size, const std::string& path,
                        std::string& error) {
  if (h.magic != WJ_STATS_MAGIC) {
    error = path + ": not a wjudp.stats counters file (no WJ2RVSTA magic at its start)";
    return OpenStatus::foreign;
  }
  if (h.layout_version != WJ_STATS_LAYOUT_VERSION) {
    error = path + ": counters file of layout version " + std::to_string(h.layout_version) +
            (h.layout_version < WJ_STATS_LAYOUT_VERSION ? " (an older plug-in's)" : "") +
            "; this wj2rv_stat reads version " + std::to_string(WJ_STATS_LAYOUT_VERSION) + " only";
    return OpenStatus::other_version;
  }
  if (h.header_size != sizeof(wj_stats_header) || h.market_count != WJ_STATS_MARKETS ||
      h.market_block_size != sizeof(wj_stats_market) || h.buckets != WJ_STATS_BUCKETS ||
      h.file_size != WJ_STATS_FILE_SIZE) {
    error = path + ": counters file of version " + std::to_string(h.layout_version) +
            " but with sizes foreign to it (header " + std::to_string(h.header_size) +
            ", markets " + std::to_string(h.market_count) + " x " +
            std::to_string(h.market_block_size) + " bytes)";
    return OpenStatus::foreign;
  }
  if (size < h.file_size) {
    error = path + ": truncated counters file: " + std::to_string(size) + " bytes of " +
            std::to_string(h.file_size);
    return OpenStatus::truncated;
  }
  return OpenStatus::ok;
}

bool process_running(std::int64_t pid) {
  if (pid <= 0) return false;
#if defined(_WIN32)
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

#if defined(_WIN32)
constexpr std::uint32_t own_platform = WJ_STATS_WRITER_WINDOWS;
#else
constexpr std::uint32_t own_platform = WJ_STATS_WRITER_LINUX;
#endif

}  // namespace

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StatsReader::~StatsReader() { close(); }

void StatsReader::close() {
#if defined(_WIN32)
  if (file_ != nullptr) CloseHandle(file_);
  file_ = nullptr;
#else
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
#endif
}

namespace {

// Reads up to `size` bytes at `offset`; the bytes read, -1 on an error.
#if defined(_WIN32)
long long read_at(void* file, std::size_t offset, void* out, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD read = 0;
  if (!ReadFile(file, out, static_cast<DWORD>(size), &read, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return read;
}
#else
long long read_at(int fd, std::size_t offset, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}
#endif

}  // namespace

bool StatsReader::read_bytes(std::size_t offset, void* out, std::size_t size,
                             std::string& error) const {
#if defined(_WIN32)
  void* const handle = file_;
  if (handle == nullptr) {
#else
  const int handle = fd_;
  if (handle < 0) {
#endif
    error = path_ + ": not open";
    return false;
  }
  // The writer publishes the whole file twice a second in a few writes: two
  // reads that agree hold no write under way, so no torn value.
  std::string again(size, '\0');
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long long first = read_at(handle, offset, out, size);
    const long long second = read_at(handle, offset, again.data(), size);
    if (first < 0 || second < 0) {
      error = path_ + ": cannot read it";
      return false;
    }
    if (first < static_cast<long long>(size) || second < static_cast<long long>(size)) {
      error = path_ + ": truncated counters file: " +
              std::to_string(offset + static_cast<std::size_t>(first < second ? first : second)) +
              " bytes of " + std::to_string(WJ_STATS_FILE_SIZE);
      return false;
    }
    if (std::memcmp(out, again.data(), size) == 0) return true;
  }
  error = path_ + ": its counters changed under every read";
  return false;
}

OpenStatus StatsReader::open(const std::string& path, std::string& error, bool writable) {
  close();
  path_ = path;
  writable_ = writable;
  std::size_t size = 0;
#if defined(_WIN32)
  const HANDLE file =
      CreateFileA(path.c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (writable && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                     code == ERROR_WRITE_PROTECT)) {
      error = path + ": cannot open it for writing (error " + std::to_string(code) + ")";
    } else {
      error = path + ": no counters file here (error " + std::to_string(code) + ")";
    }
    return OpenStatus::no_file;
  }
  file_ = file;
  LARGE_INTEGER length{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    error = path + ": not a regular file";
    close();
    return OpenStatus::no_file;
  }
  if (!GetFileSizeEx(file, &length)) {
    error = path + ": cannot read its size (error " + std::to_string(GetLastError()) + ")";
    close();
    return OpenStatus::no_file;
  }
  size = static_cast<std::size_t>(length.QuadPart);
#else
  // O_NONBLOCK: a FIFO in the file's place is opened without waiting for a
  // writer, then refused as not a regular file.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (writable && (code == EACCES || code == EPERM || code == EROFS) &&
        ::access(path.c_str(), F_OK) == 0) {
      error = path + ": cannot open it for writing (" + std::strerror(code) + ")";
    } else {
      error = path + ": no counters file here (" + std::strerror(code) + ")";
    }
    return OpenStatus::no_file;
  }
  fd_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    close();
    return OpenStatus::no_file;
  }
  size = static_cast<std::size_t>(info.st_size);
#endif
  if (size < sizeof(wj_stats_header)) {
    error = path + ": truncated counters file: " + std::to_string(size) + " bytes, less than its " +
            std::to_string(sizeof(wj_stats_header)) + "-byte header";
    close();
    return OpenStatus::truncated;
  }
  wj_stats_header header;
  if (!read_bytes(0, &header, sizeof header, error)) {
    close();
    return OpenStatus::truncated;
  }
  OpenStatus status = check_header(header, size, path, error);
  if (status == OpenStatus::ok) {
    // Read whole once, so that a file that cannot be read at all fails here.
    Snapshot probe;
    if (!read(probe, error)) status = OpenStatus::truncated;
  }
  if (status != OpenStatus::ok) close();
  return status;
}

bool StatsReader::read(Snapshot& snapshot, std::string& error) const {
  unsigned char bytes[WJ_STATS_FILE_SIZE];
  if (!read_bytes(0, bytes, sizeof bytes, error)) return false;
  return parse_snapshot(bytes, sizeof bytes, path_, snapshot, error) == OpenStatus::ok;
}

OpenStatus parse_snapshot(const unsigned char* bytes, std::size_t size, const std::string& path,
                          Snapshot& snapshot, std::string& error) {
  static_assert(sizeof snapshot.header + sizeof snapshot.markets == WJ_STATS_FILE_SIZE);
  if (size < sizeof snapshot.header) {
    error = path + ": truncated counters file: " + std::to_string(size) + " bytes, less than its " +
            std::to_string(sizeof(wj_stats_header)) + "-byte header";
    return OpenStatus::truncated;
  }
  std::memcpy(&snapshot.header, bytes, sizeof snapshot.header);
  const OpenStatus status = check_header(snapshot.header, size, path, error);
  if (status != OpenStatus::ok) return status;
  std::memcpy(snapshot.markets, bytes + sizeof snapshot.header, sizeof snapshot.markets);
  snapshot.header.library_version[sizeof snapshot.header.library_version - 1] = '\0';
  snapshot.taken_ns = wall_clock_ns();
  return OpenStatus::ok;
}

bool StatsReader::raise_dump_request(unsigned market, std::string& error) {
  if (!writable_ || market >= WJ_STATS_MARKETS) {
    error = path_ + ": not open for writing";
    return false;
  }
  wj_stats_header header;
  if (!read_bytes(0, &header, sizeof header, error)) return false;
  if (check_header(header, WJ_STATS_FILE_SIZE, path_, error) != OpenStatus::ok) return false;
  const std::size_t at = offsetof(wj_stats_header, dump_request) + market * sizeof(std::uint64_t);
  const std::uint64_t raised = header.dump_request[market] + 1;
#if defined(_WIN32)
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  DWORD written = 0;
  const bool ok =
      WriteFile(file_, &raised, sizeof raised, &written, &where) && written == sizeof raised;
#else
  const bool ok = ::pwrite(fd_, &raised, sizeof raised, static_cast<off_t>(at)) ==
                  static_cast<ssize_t>(sizeof raised);
#endif
  if (!ok) {
    error = path_ + ": cannot write its dump request";
    return false;
  }
  return true;
}

std::string last_dump_name(const wj_stats_market& m) {
  std::size_t n = 0;
  while (n < sizeof m.last_dump && m.last_dump[n] != '\0') ++n;
  return std::string(m.last_dump, n);
}

double heartbeat_age_s(const Snapshot& s) {
  return seconds_between(s.taken_ns, s.header.heartbeat_ns);
}

std::string receiver_end(const Snapshot& s) {
  const wj_stats_header& h = s.header;
  if (h.ended_ns == 0) return {};
  const char* market = h.ended_market == 1 ? "sh" : h.ended_market == 2 ? "sz" : "market ?";
  std::size_t n = 0;
  while (n < sizeof h.ended_reason && h.ended_reason[n] != '\0') ++n;
  std::string text = std::string(market) + " port " + std::to_string(h.ended_port) + ": " +
                     (n != 0 ? printable(std::string_view(h.ended_reason, n)) : "open failed");
  if (h.ended_error != 0) text += " (error " + std::to_string(h.ended_error) + ")";
  return text;
}

std::string stale_reason(const Snapshot& s, double stale_after_s) {
  const double age = heartbeat_age_s(s);
  if (s.header.writer_platform == own_platform && !process_running(s.header.pid)) {
    return "writer process " + std::to_string(s.header.pid) + " no longer runs";
  }
  // Its host runs on, or cannot be asked: the end is the news, not the
  // heartbeat that stopped with it.
  if (const std::string end = receiver_end(s); !end.empty())
    return std::string(receiver_ended) + end;
  char text[96];
  if (age > stale_after_s) {
    std::snprintf(text, sizeof text, "heartbeat %.1f s old", age);
    return text;
  }
  // A writer's clock is the reader's on one machine: a heartbeat ahead of
  // it by more than a clock step is not one a live writer wrote.
  if (age < -future_heartbeat_tolerance_s) {
    std::snprintf(text, sizeof text, "heartbeat %.1f s in the future", -age);
    return text;
  }
  return {};
}

double idle_s(const Snapshot& s, unsigned market) {
  const wj_stats_market& m = s.markets[market];
  if (m.open == 0) return -1.0;
  const std::int64_t since = m.last_datagram_ns != 0 ? m.last_datagram_ns : s.header.start_ns;
  const double idle = seconds_between(s.taken_ns, since);
  return idle > 0.0 ? idle : 0.0;
}

std::uint64_t quantile_ns(const wj_stats_histogram& h, double q) {
  std::uint64_t total = 0;
  for (std::uint64_t b : h.buckets) total += b;
  if (total == 0) return 0;
  // The rank of the q-quantile, 1-based, rounded up.
  auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
  if (static_cast<double>(rank) < q * static_cast<double>(total)) ++rank;
  if (rank == 0) rank = 1;
  if (rank > total) rank = total;
  std::uint64_t seen = 0;
  for (unsigned i = 0; i < WJ_STATS_BUCKETS; ++i) {
    const std::uint64_t n = h.buckets[i];
    if (seen + n < rank) {
      seen += n;
      continue;
    }
    // The value of that rank lies in (lower, upper]: spread the bucket's n
    // values evenly over it, never past the maximum.
    const std::uint64_t lower = i == 0 ? 0 : wj_stats_bucket_upper(i - 1);
    std::uint64_t upper = wj_stats_bucket_upper(i);
    if (upper > h.max_ns) upper = h.max_ns;
    if (upper <= lower) return upper;
    const double share = static_cast<double>(rank - seen) / static_cast<double>(n);
    const auto value = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(lower) + share * static_cast<double>(upper - lower)));
    return value < upper ? value : upper;
  }
  return h.max_ns;
}

namespace {

constexpr const char* folder_variable = "WJ2RV_LEVEL2_DIR";

std::string folder_variable_value() {
  const char* value = std::getenv(folder_variable);
  return value != nullptr ? value : "";
}

}  // namespace

std::string stats_path(const std::string& target) {
  if (target.empty()) {
    const std::string dir = folder_variable_value();
    return dir.empty() ? "wjudp.stats" : (std::filesystem::path(dir) / "wjudp.stats").string();
  }
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    return (std::filesystem::path(target) / "wjudp.stats").string();
  }
  return target;
}

std::string lookup_note(const std::string& target, const std::string& path) {
  std::error_code ec;
  if (!target.empty() || std::filesystem::exists(path, ec)) return {};
  if (const std::string dir = folder_variable_value(); !dir.empty()) {
    return "; no folder given, so looked in " + std::string(folder_variable) + "=" + dir;
  }
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return "; no folder given and " + std::string(folder_variable) +
         " not set, so looked in the current folder" + (ec ? "" : ", " + here.string());
}

}  // namespace wj::stat
