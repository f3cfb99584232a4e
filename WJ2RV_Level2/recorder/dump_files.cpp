#include "recorder/dump_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/held_files.h"
#include "platform/wall_clock.h"

namespace wj::recorder {
namespace {

constexpr std::string_view name_prefix = "wjudp-";
constexpr std::string_view name_suffix = ".pcapng";
constexpr std::string_view part_end = part_suffix;

// The value of the `n` digits at the start of `text`, or -1 when one is no
// digit or missing.
int number(std::string_view text, std::size_t n) {
  if (text.size() < n) return -1;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYYMMDD-HHMMSS" of a day and second that exist, at the start of `text`
// (a leap second too, as a local time may show it).
bool is_time_text(std::string_view text) {
  if (text.size() < 15 || text[8] != '-') return false;
  const int year = number(text, 4);
  const int month = number(text.substr(4), 2);
  const int day = number(text.substr(6), 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > month_days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  const int hour = number(text.substr(9), 2);
  const int minute = number(text.substr(11), 2);
  const int second = number(text.substr(13), 2);
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// A whole writer's id as dump_file_name and dump_part_name print it:
// decimal, no leading zero, not 0, within an unsigned long.
bool is_writer_text(std::string_view text) {
  if (text.empty() || text.size() > 20 || text[0] < '1' || text[0] > '9') return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<unsigned long>(c - '0');
    if (value > (~0ul - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The trigger name that `text` starts with and that is followed by
// nothing or by '-': its length, or 0.
std::size_t trigger_at(std::string_view text) {
  for (std::size_t kind = 0; kind < trigger_kinds; ++kind) {
    const std::string_view trigger = trigger_name(static_cast<Trigger>(kind));
    if (text.starts_with(trigger) && (text.size() == trigger.size() || text[trigger.size()] == '-'))
      return trigger.size();
  }
  return 0;
}

// Whether `name` is a dump's name; `with_writer` tells whether one with a
// writer's id counts.
bool is_dump_name(std::string_view name, bool with_writer) {
  // "wjudp-", "sh-" or "sz-", the time, "-": the trigger follows.
  constexpr std::size_t time_at = 9;
  constexpr std::size_t trigger_offset = time_at + 16;
  if (!name.starts_with(name_prefix) || !name.ends_with(name_suffix) ||
      name.size() <= trigger_offset + name_suffix.size())
    return false;
  const std::string_view market = name.substr(name_prefix.size(), 3);
  if (market != "sh-" && market != "sz-") return false;
  if (!is_time_text(name.substr(time_at)) || name[time_at + 15] != '-') return false;
  const std::string_view rest =
      name.substr(trigger_offset, name.size() - trigger_offset - name_suffix.size());
  const std::size_t trigger = trigger_at(rest);
  if (trigger == 0) return false;
  if (trigger == rest.size()) return true;
  return with_writer && is_writer_text(rest.substr(trigger + 1));
}

struct DumpFile {
  std::string path;
  std::string name;
  platform::EntryFacts facts;
};

// Could this plug-in, run by this user, have made the file? The name is
// checked by the caller.
bool could_be_ours(const platform::EntryFacts& facts) {
  return facts.regular && facts.owned && facts.links == 1;
}

}  // namespace

bool dump_file_name(decode::Market market, const platform::LocalTime& time, Trigger trigger,
                    char* out, std::size_t size, unsigned long writer) noexcept {
  char writer_text[24] = "";
  if (writer != 0) std::snprintf(writer_text, sizeof writer_text, "-%lu", writer);
  const int n =
      std::snprintf(out, size, "wjudp-%s-%04d%02d%02d-%02d%02d%02d-%s%s.pcapng",
                    market == decode::Market::sh ? "sh" : "sz", time.year, time.month, time.day,
                    time.hour, time.minute, time.second, trigger_name(trigger), writer_text);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

bool dump_part_name(const char* dump_name, unsigned long writer, unsigned attempt, char* out,
                    std::size_t size) noexcept {
  int n = -1;
  if (attempt == 1)
    n = std::snprintf(out, size, "%s.%lu%s", dump_name, writer, part_suffix);
  else if (attempt >= 2 && attempt <= part_attempts)
    n = std::snprintf(out, size, "%s.%lu-%u%s", dump_name, writer, attempt, part_suffix);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

bool is_dump_file_name(const char* name) noexcept { return is_dump_name(name, true); }

bool is_dump_part_name(const char* name) noexcept {
  const std::string_view text(name);
  if (!text.ends_with(part_end)) return false;
  const std::string_view rest = text.substr(0, text.size() - part_end.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !is_dump_name(rest.substr(0, dot), false)) return false;
  std::string_view writer = rest.substr(dot + 1);
  const std::size_t dash = writer.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view attempt = writer.substr(dash + 1);
    if (attempt.size() != 1 || attempt[0] < '2' ||
        static_cast<unsigned>(attempt[0] - '0') > part_attempts)
      return false;
    writer = writer.substr(0, dash);
  }
  return is_writer_text(writer);
}

void limit_dump_files(const char* directory, std::size_t keep, std::uint64_t byte_budget) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(fs::path(directory), error);
  if (error) return;
  std::vector<DumpFile> dumps;
  std::vector<DumpFile> parts;
  const std::int64_t now = platform::wall_clock_ns();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    const bool part = is_dump_part_name(name.c_str());
    if (!part && !is_dump_file_name(name.c_str())) continue;
    DumpFile file{it->path().string(), std::move(name), {}};
    if (!platform::entry_facts(file.path.c_str(), file.facts) || !could_be_ours(file.facts))
      continue;
    if (!part)
      dumps.push_back(std::move(file));
    else if (now - file.facts.modified_ns >= stale_part_ns)
      parts.push_back(std::move(file));
  }
  // Held by a writer (of any host, any pid namespace): it stays.
  for (const DumpFile& part : parts) platform::remove_unheld_file(part.path.c_str(), part.facts);
  // A listing that broke off could miss newer files: remove nothing then.
  if (error) return;
  std::uint64_t total = 0;
  for (const DumpFile& dump : dumps) total += dump.facts.bytes;
  if (dumps.size() <= keep && total <= byte_budget) return;
  std::sort(dumps.begin(), dumps.end(), [](const DumpFile& a, const DumpFile& b) {
    if (a.facts.modified_ns != b.facts.modified_ns)
      return a.facts.modified_ns < b.facts.modified_ns;
    return a.name < b.name;
  });
  std::size_t left = dumps.size();
  for (const DumpFile& dump : dumps) {
    if (left <= keep && total <= byte_budget) break;
    // One that will not go still takes its room: the next ones go instead.
    if (platform::remove_unheld_file(dump.path.c_str(), dump.facts) == 0) {
      --left;
      total -= dump.facts.bytes;
    }
  }
}

}  // namespace wj::recorder
