/*
 * Makes and recognises the names of dumps and their part files, and prunes a directory by those
 * names alone, without opening a file. The two recognisers mirror the two builders through fixed
 * offsets, so a change to the name's layout has to be made on both sides, or pruning will pass
 * over the new files. Nothing is remembered between calls: each pruning lists the directory
 * afresh.
 */
#include "recorder/dump_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_access.h"

namespace wj::recorder {
namespace {

constexpr char name_prefix[] = "wjudp-";
constexpr char name_suffix[] = ".pcapng";
// "wjudp-sh-": the time follows, "YYYYMMDD-HHMMSS".
constexpr std::size_t time_offset = 9;
constexpr std::size_t time_length = 15;

// Reads n characters without looking for the end, so the caller checks the length first. Ranges
// are not tested: a month of 99 passes.
bool digits(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

struct DumpFile {
  std::string name;
  std::uintmax_t bytes;
};

}  // namespace

bool dump_file_name(Market market, const platform::LocalTime& time, Trigger trigger, char* out,
                    std::size_t size, unsigned long writer) {
  // A dash, at most 20 digits of a 64-bit id and the zero take 22 characters.
  char writer_text[24] = "";
  if (writer != 0) std::snprintf(writer_text, sizeof writer_text, "-%lu", writer);
  const int n =
      std::snprintf(out, size, "wjudp-%s-%04d%02d%02d-%02d%02d%02d-%s%s.pcapng",
                    market == Market::sh ? "sh" : "sz", time.year, time.month, time.day, time.hour,
                    time.minute, time.second, trigger_name(trigger), writer_text);
  // snprintf returns the length the whole name needs, without the zero, so a result equal to size
  // already means a cut name.
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

bool dump_part_name(const char* dump_name, unsigned long writer, char* out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s.%lu%s", dump_name, writer, part_suffix);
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

bool is_dump_part_name(const char* name, unsigned long& writer) {
  const std::string_view text(name);
  const std::size_t suffix = sizeof part_suffix - 1;
  if (text.size() <= suffix || !text.ends_with(part_suffix)) return false;
  const std::string_view rest = text.substr(0, text.size() - suffix);
  // The last dot, because the dump name has one of its own: "X.pcapng.812" splits into "X.pcapng"
  // and 812.
  const std::size_t dot = rest.rfind('.');
  // 20 digits at most: any unsigned long's.
  if (dot == std::string_view::npos || dot + 1 == rest.size() || rest.size() - dot - 1 > 20)
    return false;
  const std::string_view id = rest.substr(dot + 1);
  unsigned long value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
    const unsigned long digit = static_cast<unsigned long>(c - '0');
    // Tests before multiplying, as 20 digits can overflow. With a 32-bit unsigned long, 429496729
    // may take a 5 but not a 6.
    if (value > (~0ul - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (!is_dump_file_name(std::string(rest.substr(0, dot)).c_str())) return false;
  writer = value;
  return true;
}

void limit_dump_files(const char* directory, std::size_t keep, std::uint64_t byte_budget) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(fs::path(directory), error);
  if (error) return;
  std::vector<DumpFile> dumps;
  std::vector<std::string> parts;
  const unsigned long self = platform::process_id();
  // A failed increment turns the iterator into the end one, so the loop stops with `error` set.
  // Calls on single entries use their own codes to leave it untouched.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kind_error;
    // The entry itself, not what a link names.
    const fs::file_status status = it->symlink_status(kind_error);
    if (kind_error) continue;
    unsigned long writer = 0;
    if (is_dump_part_name(name.c_str(), writer)) {
      if (writer == self || !platform::process_running(writer)) parts.push_back(std::move(name));
    } else if (fs::is_regular_file(status) && is_dump_file_name(name.c_str())) {
      std::error_code size_error;
      const std::uintmax_t bytes = it->file_size(size_error);
      // A file of unknown size still counts towards `keep`, but adds nothing to the total.
      dumps.push_back(DumpFile{std::move(name), size_error ? 0 : bytes});
    }
  }
  std::error_code remove_error;
  // Done after the listing, since whether an iterator notices changes to its directory is
  // unspecified.
  for (const std::string& part : parts) fs::remove(fs::path(directory) / part, remove_error);
  // A listing that broke off could miss newer files: remove nothing then.
  if (error) return;
  std::uint64_t total = 0;
  for (const DumpFile& dump : dumps) total += dump.bytes;
  if (dumps.size() <= keep && total <= byte_budget) return;
  std::sort(dumps.begin(), dumps.end(), [](const DumpFile& a, const DumpFile& b) {
    // Compares the time's fixed-width digits and skips the market, so an sz dump of 093005 goes
    // before an sh dump of 093006. Names are known to be long enough; compare would throw on a
    // shorter one.
    const int by_time = a.name.compare(time_offset, time_length, b.name, time_offset, time_length);
    return by_time != 0 ? by_time < 0 : a.name < b.name;
  });
  std::size_t left = dumps.size();
  for (const DumpFile& dump : dumps) {
    // Both limits must hold. With keep 2, budget 100 and sizes 60, 50, 30, 20, removing 60 leaves
    // three files of 100 bytes, so 50 goes too.
    if (left <= keep && total <= byte_budget) break;
    // One that will not go still takes its room: the next ones go instead.
    if (fs::remove(fs::path(directory) / dump.name, remove_error)) {
      --left;
      total -= dump.bytes;
    }
  }
}

}  // namespace wj::recorder
