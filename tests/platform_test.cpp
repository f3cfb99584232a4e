// The Linux platform layer against the system's own answers: /proc/self/exe,
// localtime_r and gmtime_r, pthread attributes, and INI files written here.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wj::platform {
namespace {

namespace fs = std::filesystem;

// Long enough never to fire unless a thread is really lost.
constexpr auto deadlock_guard = std::chrono::seconds(30);

// A directory of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "wj_platform_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

  // Writes `contents` byte for byte (no newline translation) to `name`.
  fs::path write(const char* name, const std::string& contents) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// read_profile_int

constexpr std::int32_t no_value = 4242;  // the default the cases pass

struct ProfileCase {
  const char* name;
  std::string contents;
  const char* section;
  const char* key;
  std::int32_t expected;
};

// "[S]\nKEY=<value>\n": the usual file, with only the value varying.
std::string key_with_value(const char* value) { return std::string("[S]\nKEY=") + value + "\n"; }

const ProfileCase profile_cases[] = {
    {"plain", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=10010\nWJ_UDP_PORT_SZ=10011\n", "HQDATABASE_EX",
     "WJ_UDP_PORT_SH", 10010},
    {"second_key", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=10010\nWJ_UDP_PORT_SZ=10011\n", "HQDATABASE_EX",
     "WJ_UDP_PORT_SZ", 10011},
    {"section_other_case_in_file", "[hqdatabase_ex]\nWJ_UDP_PORT_SH=10010\n", "HQDATABASE_EX",
     "WJ_UDP_PORT_SH", 10010},
    {"key_other_case_in_file", "[HQDATABASE_EX]\nwj_udp_port_sh=10010\n", "HQDATABASE_EX",
     "WJ_UDP_PORT_SH", 10010},
    {"mixed_case_request", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=10010\n", "HqDataBase_Ex",
     "Wj_Udp_Port_Sh", 10010},
    {"missing_section", "[OTHER]\nKEY=5\n", "S", "KEY", no_value},
    {"missing_key", "[S]\nOTHER=5\n", "S", "KEY", no_value},
    {"empty_file", "", "S", "KEY", no_value},
    {"key_in_later_section", "[S]\nA=1\n[OTHER]\nKEY=5\n", "S", "KEY", no_value},
    {"key_in_earlier_section", "[OTHER]\nKEY=5\n[S]\nA=1\n", "S", "KEY", no_value},
    {"key_before_any_section", "KEY=5\n[S]\nA=1\n", "S", "KEY", no_value},
    {"section_name_longer", "[S2]\nKEY=5\n", "S", "KEY", no_value},
    {"section_name_shorter", "[S]\nKEY=5\n", "S2", "KEY", no_value},
    {"key_name_longer", "[S]\nKEY2=5\n", "S", "KEY", no_value},
    {"key_name_shorter", "[S]\nKE=5\n", "S", "KEY", no_value},
    {"blanks_around_equals", "[S]\nKEY \t=  \t 42  \n", "S", "KEY", 42},
    {"plus_sign", key_with_value("+42"), "S", "KEY", 42},
    {"minus_sign", key_with_value("-5"), "S", "KEY", -5},
    {"zero", key_with_value("0"), "S", "KEY", 0},
    {"above_16_bits", key_with_value("70000"), "S", "KEY", 70000},
    {"letters_only", key_with_value("abc"), "S", "KEY", no_value},
    {"digits_then_letters", key_with_value("12abc"), "S", "KEY", 12},
    {"hex_prefix_reads_leading_zero", key_with_value("0x1F"), "S", "KEY", 0},
    {"digits_then_blank_then_digits", key_with_value("12 34"), "S", "KEY", 12},
    {"sign_only", key_with_value("-"), "S", "KEY", no_value},
    {"two_signs", key_with_value("+-5"), "S", "KEY", no_value},
    {"blank_after_sign", key_with_value("- 5"), "S", "KEY", no_value},
    // 99999999999 = 23 * 2^32 + 1215752191.
    {"wraps_modulo_2_32", key_with_value("99999999999"), "S", "KEY", 1215752191},
    {"all_32_bits_is_minus_one", key_with_value("4294967295"), "S", "KEY", -1},
    // 2^64 + 5: too long for any wider accumulator to hold.
    {"wraps_past_64_bits", key_with_value("18446744073709551621"), "S", "KEY", 5},
    {"negative_wraps_past_64_bits", key_with_value("-18446744073709551621"), "S", "KEY", -5},
    {"int32_max", key_with_value("2147483647"), "S", "KEY", 2147483647},
    {"int32_max_plus_one_wraps", key_with_value("2147483648"), "S", "KEY", INT32_MIN},
    {"int32_min", key_with_value("-2147483648"), "S", "KEY", INT32_MIN},
    // 4294967297 wraps to 1 before the sign applies.
    {"negative_wraps_before_sign", key_with_value("-4294967297"), "S", "KEY", -1},
    {"inline_comment", "[HQDATABASE_EX]\nWJ_UDP_PORT_SH = 10010 ; note\n", "HQDATABASE_EX",
     "WJ_UDP_PORT_SH", 10010},
    {"comment_without_blank", key_with_value("10010;note"), "S", "KEY", 10010},
    {"comment_lines_skipped", "[S]\n; KEY=1\n# KEY=2\nKEY=3\n", "S", "KEY", 3},
    {"empty_value", "[S]\nKEY=\n", "S", "KEY", no_value},
    {"blank_value", "[S]\nKEY=   \n", "S", "KEY", no_value},
    {"duplicate_key_first_wins", "[S]\nKEY=1\nKEY=2\n", "S", "KEY", 1},
    {"duplicate_key_other_case_first_wins", "[S]\nkey=1\nKEY=2\n", "S", "KEY", 1},
    {"first_occurrence_without_digits_wins", "[S]\nKEY=abc\nKEY=2\n", "S", "KEY", no_value},
    {"crlf_line_ends", "[S]\r\nA = 1\r\nKEY = 17\r\n", "S", "KEY", 17},
    {"no_newline_at_end", "[S]\nKEY=9", "S", "KEY", 9},
    {"indented_section_header", "  [S]\nKEY=4\n", "S", "KEY", 4},
    {"malformed_line_before_key", "[S]\nthis line has no equals sign\nKEY=6\n", "S", "KEY", 6},
    // Indented entries are entries, not a continuation of the line above.
    {"indented_key_after_entry", "[S]\nA = 1\n  KEY = 9\n", "S", "KEY", 9},
    {"tab_indented_key_after_entry", "[S]\nA = 1\n\tKEY = 9\n", "S", "KEY", 9},
    {"indented_entry_does_not_extend_value", "[S]\nKEY = 1\n  2\n", "S", "KEY", 1},
};

// Names the case in a failure message instead of dumping its bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ReadProfileInt : public ::testing::TestWithParam<ProfileCase> {
 protected:
  TempDir dir_;
};

TEST_P(ReadProfileInt, ReadsTheValueOrTheDefault) {
  const ProfileCase& c = GetParam();
  ASSERT_FALSE(dir_.path().empty());
  const fs::path file = dir_.write("case.ini", c.contents);
  EXPECT_EQ(read_profile_int(c.section, c.key, no_value, file.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadProfileInt, ::testing::ValuesIn(profile_cases),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReadProfileIntFile, MissingFileGivesTheDefault) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path missing = dir.path() / "zqtsvr.ini";
  EXPECT_EQ(read_profile_int("S", "KEY", -7, missing.c_str()), -7);
  EXPECT_EQ(read_profile_int("S", "KEY", 10004, missing.c_str()), 10004);
}

TEST(ReadProfileIntFile, DirectoryGivesTheDefault) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ(read_profile_int("S", "KEY", -7, dir.path().c_str()), -7);
}

TEST(ReadProfileIntFile, DefaultIsPassedThroughUnchanged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.write("d.ini", "[S]\nOTHER=1\n");
  for (const std::int32_t value : {0, -1, INT32_MIN, INT32_MAX, 10003}) {
    EXPECT_EQ(read_profile_int("S", "KEY", value, file.c_str()), value);
  }
}

// A line longer than any line buffer the parser may use must not be split
// into lines of its own. Each comment line below puts "KEY=9" at another
// offset, so a reader cutting lines at any length in the swept range would
// hand one of those tails to the parser as an entry.
TEST(ReadProfileIntFile, TailOfALongLineIsNotAnEntry) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string long_lines;
  for (std::size_t filler = 1; filler <= 1100; ++filler) {
    long_lines += "; " + std::string(filler, 'x') + "KEY=9\n";
  }
  const fs::path alone = dir.write("alone.ini", "[S]\n" + long_lines);
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, alone.c_str()), no_value);
  const fs::path then_key = dir.write("then_key.ini", "[S]\n" + long_lines + "KEY=1\n");
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, then_key.c_str()), 1);
}

TEST(ReadProfileIntFile, EntryAfterALongLineIsRead) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.write("long.ini", "[S]\n; " + std::string(5000, 'x') + "\nKEY=8\n");
  EXPECT_EQ(read_profile_int("S", "KEY", no_value, file.c_str()), 8);
}

// ---------------------------------------------------------------------------
// executable_path

std::string expected_executable() { return fs::canonical("/proc/self/exe").string(); }

constexpr std::size_t guard_size = 16;
constexpr char guard_byte = '#';

// Calls executable_path on a `size`-byte window of a buffer followed by guard
// bytes; returns the result, the window's string and whether the guard held.
struct PathCall {
  int result;
  std::string text;
  bool guard_intact;
};

PathCall call_executable_path(std::size_t size) {
  std::vector<char> buffer(size + guard_size, guard_byte);
  const int result = executable_path(buffer.data(), size);
  PathCall call{result, {}, true};
  if (size > 0) call.text.assign(buffer.data(), strnlen(buffer.data(), size));
  call.guard_intact = std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(),
                                  [](char c) { return c == guard_byte; });
  return call;
}

TEST(ExecutablePath, IsTheRunningExecutable) {
  const std::string expected = expected_executable();
  const PathCall call = call_executable_path(4096);
  EXPECT_EQ(call.text, expected);
  EXPECT_EQ(call.result, static_cast<int>(expected.size()));
}

TEST(ExecutablePath, ProductBufferSizeHoldsThisPath) {
  const std::string expected = expected_executable();
  ASSERT_LT(expected.size(), executable_path_size) << "build directory too deep for this test";
  const PathCall call = call_executable_path(executable_path_size);
  EXPECT_EQ(call.text, expected);
  EXPECT_EQ(call.result, static_cast<int>(expected.size()));
  EXPECT_TRUE(call.guard_intact);
}

TEST(ExecutablePath, ExactFitIsReturnedWhole) {
  const std::string expected = expected_executable();
  const PathCall call = call_executable_path(expected.size() + 1);
  EXPECT_EQ(call.text, expected);
  EXPECT_EQ(call.result, static_cast<int>(expected.size()));
  EXPECT_TRUE(call.guard_intact);
}

TEST(ExecutablePath, EveryTooSmallBufferGivesMinusOneAndAnEmptyString) {
  const std::size_t length = expected_executable().size();
  for (std::size_t size = 1; size <= length; ++size) {
    SCOPED_TRACE(size);
    const PathCall call = call_executable_path(size);
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.text, "");
    EXPECT_TRUE(call.guard_intact);
  }
}

TEST(ExecutablePath, SizeZeroWritesNothing) {
  const PathCall call = call_executable_path(0);
  EXPECT_EQ(call.result, -1);
  EXPECT_TRUE(call.guard_intact);
}

// ---------------------------------------------------------------------------
// local_time

LocalTime from_tm(const std::tm& t) {
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

void expect_same(const LocalTime& actual, const LocalTime& expected) {
  EXPECT_EQ(actual.year, expected.year);
  EXPECT_EQ(actual.month, expected.month);
  EXPECT_EQ(actual.day, expected.day);
  EXPECT_EQ(actual.hour, expected.hour);
  EXPECT_EQ(actual.minute, expected.minute);
  EXPECT_EQ(actual.second, expected.second);
}

// local_time() taken within one second of the clock, `now`: retried when a
// second boundary passes during the call. Empty if it never settles.
std::optional<std::pair<LocalTime, std::time_t>> local_time_in_one_second() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const LocalTime taken = local_time();
    const std::time_t after = std::time(nullptr);
    if (before == after) return std::make_pair(taken, before);
  }
  return std::nullopt;
}

TEST(LocalTimeNow, AgreesWithLocaltime) {
  const auto taken = local_time_in_one_second();
  ASSERT_TRUE(taken.has_value());
  std::tm expected{};
  ASSERT_NE(::localtime_r(&taken->second, &expected), nullptr);
  expect_same(taken->first, from_tm(expected));
}

// Sets TZ for the test's span and restores it after.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// In a zone eight hours east of UTC (the exchanges' own), local time is
// UTC plus eight hours: shows the local zone is applied, not UTC.
TEST(LocalTimeNow, AppliesTheLocalZone) {
  const TimeZone china("CST-8");
  const auto taken = local_time_in_one_second();
  ASSERT_TRUE(taken.has_value());
  const std::time_t shifted = taken->second + 8 * 60 * 60;
  std::tm expected{};
  ASSERT_NE(::gmtime_r(&shifted, &expected), nullptr);
  expect_same(taken->first, from_tm(expected));
}

// ---------------------------------------------------------------------------
// start_thread

// What the started threads report, shared with them so it outlives a test
// that gives up waiting.
struct ThreadReport {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::intptr_t> tags;
  std::vector<std::thread::id> ids;
  std::vector<int> detach_states;
  bool release = false;
};

struct ThreadArg {
  std::shared_ptr<ThreadReport> report;
  std::intptr_t tag;
};

// Reports its tag, thread and detach state, then waits to be released so that
// every started thread is alive at once.
void report_and_wait(void* arg_ptr) {
  const std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(arg_ptr));
  int detach_state = -1;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
    ::pthread_attr_getdetachstate(&attributes, &detach_state);
    ::pthread_attr_destroy(&attributes);
  }
  ThreadReport& report = *arg->report;
  std::unique_lock lock(report.mutex);
  report.tags.push_back(arg->tag);
  report.ids.push_back(std::this_thread::get_id());
  report.detach_states.push_back(detach_state);
  report.changed.notify_all();
  report.changed.wait_for(lock, deadlock_guard, [&] { return report.release; });
}

// Starts report_and_wait; the thread owns its ThreadArg once started.
std::uintptr_t start_reporter(const std::shared_ptr<ThreadReport>& report, std::intptr_t tag) {
  auto* arg = new ThreadArg{report, tag};
  const std::uintptr_t handle = start_thread(report_and_wait, arg);
  if (handle == invalid_thread) delete arg;
  return handle;
}

// Releases the started threads however the test ends.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(ThreadReport& report) : report_(report) {}
  ~ReleaseOnExit() {
    const std::lock_guard lock(report_.mutex);
    report_.release = true;
    report_.changed.notify_all();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  ThreadReport& report_;
};

TEST(StartThread, RunsTheBodyWithItsArgumentOnADetachedThread) {
  const auto report = std::make_shared<ThreadReport>();
  const ReleaseOnExit release(*report);
  const std::uintptr_t handle = start_reporter(report, 77);
  ASSERT_NE(handle, invalid_thread);
  EXPECT_NE(handle, 0u);

  std::unique_lock lock(report->mutex);
  ASSERT_TRUE(
      report->changed.wait_for(lock, deadlock_guard, [&] { return !report->tags.empty(); }));
  ASSERT_EQ(report->tags.size(), 1u);
  EXPECT_EQ(report->tags[0], 77);
  EXPECT_NE(report->ids[0], std::this_thread::get_id());
  EXPECT_EQ(report->detach_states[0], PTHREAD_CREATE_DETACHED);
}

TEST(StartThread, ThreadsStartedTogetherEachGetTheirOwnArgumentAndHandle) {
  constexpr std::intptr_t count = 8;
  const auto report = std::make_shared<ThreadReport>();
  const ReleaseOnExit release(*report);
  std::set<std::uintptr_t> handles;
  for (std::intptr_t tag = 0; tag < count; ++tag) {
    const std::uintptr_t handle = start_reporter(report, tag);
    ASSERT_NE(handle, invalid_thread);
    EXPECT_NE(handle, 0u);
    handles.insert(handle);
  }

  std::unique_lock lock(report->mutex);
  ASSERT_TRUE(report->changed.wait_for(lock, deadlock_guard, [&] {
    return report->tags.size() == static_cast<std::size_t>(count);
  }));
  // All are still running, so their handles must differ.
  EXPECT_EQ(handles.size(), static_cast<std::size_t>(count));
  std::vector<std::intptr_t> tags = report->tags;
  std::sort(tags.begin(), tags.end());
  for (std::intptr_t tag = 0; tag < count; ++tag)
    EXPECT_EQ(tags[static_cast<std::size_t>(tag)], tag);
  EXPECT_EQ(std::set<std::thread::id>(report->ids.begin(), report->ids.end()).size(),
            static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace wj::platform
