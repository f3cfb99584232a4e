// The Linux platform layer against the system's own answers: /proc/self/exe,
// localtime_r and gmtime_r and pthread attributes (the profile functions:
// profile_reader_test.cpp).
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

// Long enough never to fire unless a thread is really lost.
constexpr auto deadlock_guard = std::chrono::seconds(30);

// ---------------------------------------------------------------------------
// executable_path

std::string expected_executable() { return std::filesystem::canonical("/proc/self/exe").string(); }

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
