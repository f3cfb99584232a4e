#include "recorder/dump_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace wj::recorder {
namespace {

constexpr char name_prefix[] = "wjudp-";
constexpr char name_suffix[] = ".pcapng";
// "wjudp-sh-": the time follows, "YYYYMMDD-HHMMSS".
constexpr std::size_t time_offset = 9;
constexpr std::size_t time_length = 15;

bool digits(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool dump_file_name(Market market, const platform::LocalTime& time, Trigger trigger, char* out,
                    std::size_t size) {
  const int n = std::snprintf(out, size, "wjudp-%s-%04d%02d%02d-%02d%02d%02d-%s.pcapng",
                              market == Market::sh ? "sh" : "sz", time.year, time.month, time.day,
                              time.hour, time.minute, time.second, trigger_name(trigger));
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

bool is_dump_file_name(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t suffix = sizeof name_suffix - 1;
  // At least one character of trigger between the time's '-' and the suffix.
  if (length < time_offset + time_length + 2 + suffix) return false;
  if (std::memcmp(name, name_prefix, sizeof name_prefix - 1) != 0) return false;
  if (std::memcmp(name + 6, "sh-", 3) != 0 && std::memcmp(name + 6, "sz-", 3) != 0) return false;
  const char* time = name + time_offset;
  if (!digits(time, 8) || time[8] != '-' || !digits(time + 9, 6) || time[15] != '-') return false;
  return std::memcmp(name + length - suffix, name_suffix, suffix) == 0;
}

void limit_dump_files(const char* directory, std::size_t keep) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(fs::path(directory), error);
  if (error) return;
  std::vector<std::string> names;
  std::vector<std::string> parts;
  constexpr std::size_t part_length = sizeof part_suffix - 1;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    if (is_dump_file_name(name.c_str())) {
      names.push_back(std::move(name));
    } else if (name.size() > part_length &&
               name.compare(name.size() - part_length, part_length, part_suffix) == 0 &&
               is_dump_file_name(name.substr(0, name.size() - part_length).c_str())) {
      parts.push_back(std::move(name));
    }
  }
  std::error_code remove_error;
  for (const std::string& part : parts) fs::remove(fs::path(directory) / part, remove_error);
  // A listing that broke off could miss newer files: remove nothing then.
  if (error || names.size() <= keep) return;
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int by_time = a.compare(time_offset, time_length, b, time_offset, time_length);
    return by_time != 0 ? by_time < 0 : a < b;
  });
  for (std::size_t i = 0; i + keep < names.size(); ++i)
    fs::remove(fs::path(directory) / names[i], error);
}

}  // namespace wj::recorder
