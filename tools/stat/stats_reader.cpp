#include "stats_reader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace wj::stat {
namespace {

static_assert(sizeof(Snapshot::header) % 8 == 0 && sizeof(wj_stats_market) % 8 == 0);

// Loads `count` 64-bit cells from the mapping into `out`, each whole.
void load_cells(const unsigned char* from, void* out, std::size_t bytes) {
  auto* cells = const_cast<std::uint64_t*>(reinterpret_cast<const std::uint64_t*>(from));
  auto* to = static_cast<std::uint64_t*>(out);
  for (std::size_t i = 0; i < bytes / 8; ++i)
    to[i] = std::atomic_ref<std::uint64_t>(cells[i]).load(std::memory_order_acquire);
}

// The header's own checks, on a copy of it; `size` is the file's size.
OpenStatus check_header(const wj_stats_header& h, std::size_t size, const std::string& path,
                        std::string& error) {
  if (h.magic != WJ_STATS_MAGIC) {
    error = path + ": not a wjudp.stats counters file (no WJ2RVSTA magic at its start)";
    return OpenStatus::foreign;
  }
  if (h.layout_version != WJ_STATS_LAYOUT_VERSION) {
    error = path + ": counters file of layout version " + std::to_string(h.layout_version) +
            "; this wj2rv_stat reads version " + std::to_string(WJ_STATS_LAYOUT_VERSION);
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
  if (bytes_ != nullptr) UnmapViewOfFile(bytes_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
  if (file_ != nullptr) CloseHandle(file_);
  mapping_ = file_ = nullptr;
#else
  if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), size_);
#endif
  bytes_ = nullptr;
  size_ = 0;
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
  if (!GetFileSizeEx(file, &length)) {
    error = path + ": cannot read its size (error " + std::to_string(GetLastError()) + ")";
    close();
    return OpenStatus::no_file;
  }
  size = static_cast<std::size_t>(length.QuadPart);
#else
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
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
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return OpenStatus::no_file;
  }
  size = static_cast<std::size_t>(info.st_size);
#endif
  if (size < sizeof(wj_stats_header)) {
    error = path + ": truncated counters file: " + std::to_string(size) + " bytes, less than its " +
            std::to_string(sizeof(wj_stats_header)) + "-byte header";
#if defined(_WIN32)
    close();
#else
    ::close(fd);
#endif
    return OpenStatus::truncated;
  }
  // Never more than the layout's size: a larger file maps no further.
  const std::size_t mapped = size < WJ_STATS_FILE_SIZE ? size : WJ_STATS_FILE_SIZE;
#if defined(_WIN32)
  mapping_ =
      CreateFileMappingA(file_, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  void* view =
      mapping_ != nullptr
          ? MapViewOfFile(mapping_, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, mapped)
          : nullptr;
  if (view == nullptr) {
    error = path + ": cannot map it (error " + std::to_string(GetLastError()) + ")";
    close();
    return OpenStatus::no_file;
  }
#else
  void* view =
      ::mmap(nullptr, mapped, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  const int map_error = errno;
  ::close(fd);
  if (view == MAP_FAILED) {
    error = path + ": cannot map it (" + std::strerror(map_error) + ")";
    return OpenStatus::no_file;
  }
#endif
  bytes_ = static_cast<const unsigned char*>(view);
  size_ = mapped;
  wj_stats_header header;
  load_cells(bytes_, &header, sizeof header);
  const OpenStatus status = check_header(header, size, path, error);
  if (status != OpenStatus::ok) close();
  return status;
}

bool StatsReader::read(Snapshot& snapshot, std::string& error) const {
  if (bytes_ == nullptr) {
    error = path_ + ": not open";
    return false;
  }
  load_cells(bytes_, &snapshot.header, sizeof snapshot.header);
  if (check_header(snapshot.header, size_, path_, error) != OpenStatus::ok) return false;
  load_cells(bytes_ + sizeof(wj_stats_header), snapshot.markets, sizeof snapshot.markets);
  snapshot.header.library_version[sizeof snapshot.header.library_version - 1] = '\0';
  snapshot.taken_ns = wall_clock_ns();
  return true;
}

bool StatsReader::raise_dump_request(unsigned market, std::string& error) {
  if (bytes_ == nullptr || !writable_ || market >= WJ_STATS_MARKETS) {
    error = path_ + ": not open for writing";
    return false;
  }
  wj_stats_header header;
  load_cells(bytes_, &header, sizeof header);
  if (check_header(header, size_, path_, error) != OpenStatus::ok) return false;
  auto* h = reinterpret_cast<wj_stats_header*>(const_cast<unsigned char*>(bytes_));
  std::atomic_ref<std::uint64_t>(h->dump_request[market]).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::string last_dump_name(const wj_stats_market& m) {
  std::size_t n = 0;
  while (n < sizeof m.last_dump && m.last_dump[n] != '\0') ++n;
  return std::string(m.last_dump, n);
}

double heartbeat_age_s(const Snapshot& s) {
  return static_cast<double>(s.taken_ns - s.header.heartbeat_ns) / 1e9;
}

std::string stale_reason(const Snapshot& s, double stale_after_s) {
  const double age = heartbeat_age_s(s);
  if (s.header.writer_platform == own_platform && !process_running(s.header.pid)) {
    return "writer process " + std::to_string(s.header.pid) + " no longer runs";
  }
  if (age > stale_after_s) {
    char text[96];
    std::snprintf(text, sizeof text, "heartbeat %.1f s old", age);
    return text;
  }
  return {};
}

double idle_s(const Snapshot& s, unsigned market) {
  const wj_stats_market& m = s.markets[market];
  if (m.open == 0) return -1.0;
  const std::int64_t since = m.last_datagram_ns != 0 ? m.last_datagram_ns : s.header.start_ns;
  const double idle = static_cast<double>(s.taken_ns - since) / 1e9;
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
  std::uint64_t seen = 0;
  for (unsigned i = 0; i < WJ_STATS_BUCKETS; ++i) {
    seen += h.buckets[i];
    if (seen >= rank) {
      const std::uint64_t upper = i == 0 ? 1 : std::uint64_t{1} << (i < 63 ? i : 63);
      return i + 1 < WJ_STATS_BUCKETS && upper < h.max_ns ? upper : h.max_ns;
    }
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
