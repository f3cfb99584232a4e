// The flight recorder of one market: which datagrams a dump holds, when it is
// handed to the writer, the limits on dumps and files, and the capture file
// as the tools' reader, the tests' pcapng reader and tshark see it. The
// writer thread (dump_writer.h), the pcapng writer (pcapng_file.h) and the
// triggers (trigger.h) have no test file of their own: they are tested here.
#include "recorder/flight_recorder.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decode/feed_decoder.h"
#include "failing_allocations.h"
#include "feed/pcap_file.h"
#include "host_process.h"
#include "numbered_datagrams.h"
#include "numbered_frames.h"
#include "platform/file_access.h"
#include "platform/held_files.h"
#include "recorder/dump_files.h"
#include "tool_run.h"

namespace wj::recorder {
namespace {

namespace fs = std::filesystem;
using test::base_ns;
using test::expect_frame_of;
using test::ns_per_second;
using test::Pcapng;
using test::read_pcapng;
using test::record_numbered;
using test::TempDir;

// Every thread's ACE warnings (the writer thread's too), in a fixed buffer:
// some are logged while allocations fail.
class LogCapture : public ACE_Log_Msg_Backend {
 public:
  LogCapture() {
    previous_ = ACE_Log_Msg::msg_backend(this);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~LogCapture() override {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_Log_Msg::msg_backend(previous_);
  }
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const std::lock_guard<std::mutex> guard(lock_);
    const char* text = record.msg_data();
    if (record.type() != LM_WARNING || text == nullptr) return 0;
    while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
    return 0;
  }
  // One a line.
  std::vector<std::string> warnings() const {
    const std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> lines;
    std::string all(text_, used_);
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

 private:
  mutable std::mutex lock_;
  char text_[8192] = {};
  std::size_t used_ = 0;
  ACE_Log_Msg_Backend* previous_ = nullptr;
};

std::string local_stamp(std::int64_t ns) {
  const std::time_t t = static_cast<std::time_t>(ns / ns_per_second);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// The writer's next outcome, waited for.
bool wait_outcome(MarketRecorder& recorder, DumpOutcome& outcome) {
  return test::eventually([&] { return recorder.take_outcome(outcome); });
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Dates the last write of `path` (a link itself, not what it names)
// `seconds` before now.
void set_age(const fs::path& path, std::int64_t seconds) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(seconds);
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string bad_header_line(char header) {
  char line[256];
  std::snprintf(line, sizeof line, WJ_BAD_HEADER_FORMAT("read_sh"), 2026, 12, 23, 10, 15, 0,
                header);
  return line;
}

TEST(FlightRecorder, DumpHoldsTheRingBeforeTheTriggerAndTheAftermath) {
  TempDir dir;
  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 32);
  ASSERT_TRUE(recorder.enabled());
  EXPECT_EQ(recorder.ring(), 32u);
  record_numbered(recorder, 0, 50);  // datagram 49 is the bad one
  const std::string log_line = bad_header_line('X');
  const std::int64_t now_ns = base_ns + 7 * ns_per_second;
  recorder.trigger(Trigger::bad_header, log_line.c_str(), now_ns);
  record_numbered(recorder, 50, static_cast<int>(aftermath_datagrams) + 3);

  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_TRUE(outcome.written);
  const std::string name = "wjudp-sh-" + local_stamp(now_ns) + "-bad_header.pcapng";
  EXPECT_EQ(outcome.file_name, name);
  EXPECT_FALSE(recorder.take_outcome(outcome));
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{name});

  const std::string comment =
      "bad_header: a datagram whose first byte is not '#'; log: 20261223 10:15:00 "
      "(read_sh)收到错误数据包[包头=X],重置接收缓冲";
  Pcapng capture;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / name, capture));
  EXPECT_EQ(capture.interfaces, 1);
  EXPECT_EQ(capture.link_type, 101);
  EXPECT_EQ(capture.tsresol, 9);
  EXPECT_TRUE(capture.has_section_comment);
  EXPECT_EQ(capture.section_comment, comment);
  // 31 before the bad one, the bad one, the aftermath.
  ASSERT_EQ(capture.frames.size(), 31 + 1 + aftermath_datagrams);
  for (std::size_t i = 0; i < capture.frames.size(); ++i) {
    const int n = 18 + static_cast<int>(i);
    expect_frame_of(capture.frames[i], n);
    EXPECT_EQ(capture.frames[i].has_comment, n == 49) << "datagram " << n;
  }
  EXPECT_EQ(capture.frames[31].comment, comment);

  // The tools' reader (libpcap) takes it as any capture.
  tools::PcapReader reader;
  std::string error;
  ASSERT_TRUE(reader.open((dir.path() / name).string(), error)) << error;
  tools::CapturedDatagram datagram;
  int n = 18;
  while (reader.next(datagram)) {
    test::NumberedDatagram d;
    test::make_numbered(n, d);
    EXPECT_EQ(std::string(datagram.payload.data(), datagram.payload.size()), d.bytes);
    EXPECT_EQ(datagram.from.address, d.arrival.source_ip);
    EXPECT_EQ(datagram.from.port, d.arrival.source_port);
    EXPECT_EQ(datagram.to.address, d.arrival.destination_ip);
    EXPECT_EQ(datagram.to.port, d.arrival.destination_port);
    EXPECT_EQ(datagram.seconds * 1'000'000 + datagram.microseconds, d.arrival.receive_ns / 1000);
    ++n;
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(n, 18 + 40);

  // tshark: every IPv4 header checksum good, the comment on the bad one.
  const test::ToolResult run = test::run_tool(
      "tshark -o ip.check_checksum:TRUE -T fields -e ip.checksum.status -e "
      "frame.comment -r '" +
      (dir.path() / name).string() + "' 2>/dev/null");
  ASSERT_EQ(run.status, 0);
  std::string expected;
  for (int frame = 18; frame < 58; ++frame)
    expected += frame == 49 ? "1\t" + comment + "\n" : "1\t\n";
  EXPECT_EQ(run.output, expected);
}

// The aftermath ends with its eighth datagram, or with the first tick at or
// after aftermath_wait; an earlier tick leaves it open.
struct AftermathCase {
  const char* name;
  std::int64_t tick_after_ns;
  int after_tick;      // datagrams recorded after the tick
  std::size_t frames;  // in the dump: 4 up to the trigger and the aftermath
};

void PrintTo(const AftermathCase& c, std::ostream* out) { *out << c.name; }

class Aftermath : public ::testing::TestWithParam<AftermathCase> {};

TEST_P(Aftermath, EndsWithTheEighthDatagramOrTheWait) {
  const AftermathCase& c = GetParam();
  TempDir dir;
  MarketRecorder recorder(decode::Market::sz, dir.path().c_str(), 4);
  record_numbered(recorder, 0, 10);
  recorder.trigger(Trigger::cut, nullptr, base_ns);
  record_numbered(recorder, 10, 3);
  recorder.tick(base_ns + c.tick_after_ns);
  record_numbered(recorder, 13, c.after_tick);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  ASSERT_TRUE(outcome.written);
  Pcapng capture;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, capture));
  ASSERT_EQ(capture.frames.size(), c.frames);
  for (std::size_t i = 0; i < c.frames; ++i)
    expect_frame_of(capture.frames[i], 6 + static_cast<int>(i));
  EXPECT_TRUE(capture.frames[3].has_comment);
  EXPECT_EQ(capture.frames[3].comment, "cut: a record cut short by the end of its datagram");
}

constexpr std::int64_t wait_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(aftermath_wait).count();

INSTANTIATE_TEST_SUITE_P(
    Cases, Aftermath,
    ::testing::Values(AftermathCase{"tick_before_the_wait", wait_ns - 1, 10, 4 + 8},
                      AftermathCase{"tick_at_the_wait", wait_ns, 10, 4 + 3},
                      AftermathCase{"clock_set_back", -ns_per_second, 10, 4 + 3}),
    [](const ::testing::TestParamInfo<AftermathCase>& info) { return info.param.name; });

// One dump at a time, and per kind one per per_kind_interval.
TEST(FlightRecorder, OneDumpAtATimeAndOnePerKindAndInterval) {
  TempDir dir;
  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 4);
  const int aftermath = static_cast<int>(aftermath_datagrams);
  record_numbered(recorder, 0, 1);
  recorder.trigger(Trigger::bad_type, nullptr, base_ns);
  record_numbered(recorder, 1, 3);
  // While bad_type waits for its aftermath, nothing else starts a dump.
  recorder.trigger(Trigger::oversized, nullptr, base_ns + 1);
  recorder.trigger(Trigger::bad_type, nullptr, base_ns + 2);
  record_numbered(recorder, 4, 5);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_NE(std::string(outcome.file_name).find("-bad_type.pcapng"), std::string::npos);
  Pcapng first;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, first));
  ASSERT_EQ(first.frames.size(), 1 + aftermath_datagrams);
  EXPECT_TRUE(first.frames[0].has_comment);
  for (std::size_t i = 1; i < first.frames.size(); ++i) EXPECT_FALSE(first.frames[i].has_comment);

  const std::int64_t interval_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(per_kind_interval).count();
  struct Step {
    std::int64_t at_ns;
    Trigger trigger;
    bool dumps;
  };
  const Step steps[] = {
      {interval_ns - 1, Trigger::bad_type, false},
      // Passed over while another dump was pending: not its kind's dump.
      {interval_ns - 1, Trigger::oversized, true},
      {interval_ns, Trigger::bad_type, true},
      {interval_ns + 1, Trigger::time_rejected, true},
      {interval_ns + 2, Trigger::time_rejected, false},
  };
  int n = 9;
  for (const Step& step : steps) {
    record_numbered(recorder, n++, 1);
    recorder.trigger(step.trigger, nullptr, base_ns + step.at_ns);
    record_numbered(recorder, n, aftermath);
    n += aftermath;
    const std::string suffix = std::string("-") + trigger_name(step.trigger) + ".pcapng";
    if (!step.dumps) {
      // Had it started a dump, the dump's aftermath would be complete now.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(recorder.take_outcome(outcome)) << suffix << " at " << step.at_ns;
      continue;
    }
    ASSERT_TRUE(wait_outcome(recorder, outcome)) << suffix << " at " << step.at_ns;
    EXPECT_TRUE(outcome.written);
    EXPECT_NE(std::string(outcome.file_name).find(suffix), std::string::npos) << outcome.file_name;
  }
  EXPECT_EQ(files_in(dir.path()).size(), 4u);
}

TEST(FlightRecorder, OperatorRequestDumpsTheRingAsItStands) {
  TempDir dir;
  MarketRecorder recorder(decode::Market::sz, dir.path().c_str(), 4);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  ASSERT_TRUE(outcome.written);
  Pcapng empty;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, empty));
  EXPECT_TRUE(empty.frames.empty());
  EXPECT_EQ(empty.section_comment, "operator_request: asked for with wj2rv_stat --dump");

  record_numbered(recorder, 0, 6);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns + 61 * ns_per_second);
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  ASSERT_TRUE(outcome.written);
  Pcapng last;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, last));
  ASSERT_EQ(last.frames.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    expect_frame_of(last.frames[i], 2 + static_cast<int>(i));
    EXPECT_FALSE(last.frames[i].has_comment);
  }
}

TEST(FlightRecorder, KeepsAtMostMaxDumpFilesRemovingTheOldest) {
  TempDir dir;
  // 33 dumps of both markets, oldest first (by their last write, then by
  // name: two were written in the same second), among them one named later
  // than the new dump and one named earlier than all, newer than most:
  // names play no part. Files of other names, which stay.
  std::vector<std::string> old;
  for (int day = 1; day <= 28; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "wjudp-%s-202601%02d-120000-cut.pcapng",
                  day % 2 != 0 ? "sh" : "sz", day);
    if (day == 4) old.push_back("wjudp-sh-20260104-120000-cut.pcapng");
    old.push_back(name);
  }
  for (int month = 2; month <= 5; ++month) {
    char name[64];
    std::snprintf(name, sizeof name, "wjudp-sh-2026%02d01-120000-bad_type.pcapng", month);
    old.push_back(name);
  }
  const std::string later = "wjudp-sz-20991231-235959-cut.pcapng";
  old.insert(old.begin() + 10, later);
  const std::string earlier = "wjudp-sz-20000101-000000-cut.pcapng";
  old.push_back(earlier);
  const std::vector<std::string> others = {
      "wjudp-sh-notes.pcapng", "wjudp-sx-20260101-120000-cut.pcapng",
      "wjudp-sh-20260101-120000-cut.pcap", "wjudp-sh-notes.pcapng.part", "zqtsvr.ini"};
  // Left half written by a host that ended while writing it, over a minute
  // ago: removed. One another host is writing (it holds it), as old; one of
  // no known writer: both stay.
  const std::string stale_part = "wjudp-sz-20260301-120000-cut.pcapng.4242.part";
  test::write_file(dir.path() / stale_part, "half");
  set_age(dir.path() / stale_part, 120);
  const std::string busy_part = "wjudp-sz-20260301-120000-cut.pcapng.1.part";
  int error = 0;
  std::FILE* busy = platform::create_new_file((dir.path() / busy_part).c_str(), error);
  ASSERT_NE(busy, nullptr) << error;
  ASSERT_TRUE(platform::hold_file(busy));
  set_age(dir.path() / busy_part, 120);
  const std::string unknown_part = "wjudp-sz-20260301-120000-cut.pcapng.part";
  test::write_file(dir.path() / unknown_part, "whose?");
  for (std::size_t i = 0; i < old.size(); ++i) {
    test::write_file(dir.path() / old[i], "old");
    // Hours ago, a minute apart; the fourth and fifth in one second.
    set_age(dir.path() / old[i], 3 * 3600 - 60 * static_cast<std::int64_t>(i == 4 ? 3 : i));
  }
  for (const auto& name : others) test::write_file(dir.path() / name, "other");
  ASSERT_EQ(old.size(), 35u);

  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 4);
  record_numbered(recorder, 0, 2);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  ASSERT_TRUE(outcome.written);
  std::fclose(busy);

  // 35 and the new one: 32 kept, the four oldest went (the fourth the first
  // by name of the two of one second).
  std::set<std::string> expected(old.begin() + 4, old.end());
  expected.insert(outcome.file_name);
  expected.insert(others.begin(), others.end());
  expected.insert(busy_part);
  expected.insert(unknown_part);
  EXPECT_EQ(files_in(dir.path()), expected);
}

// A dump larger than WJ_UDP_DUMP_MB allows keeps the newest frames that fit:
// the file is within the limit, and one frame more would not have been.
TEST(FlightRecorder, DumpKeepsTheNewestFramesWithinItsByteLimit) {
  struct LimitCase {
    std::uint64_t dump_bytes;
    std::uint64_t folder_bytes;  // a smaller folder limit bounds the dump too
  };
  for (const LimitCase c :
       {LimitCase{8192, 1 << 20}, LimitCase{20000, 1 << 20}, LimitCase{1 << 20, 12000}}) {
    SCOPED_TRACE(c.dump_bytes);
    TempDir dir;
    MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 256,
                            DumpLimits{c.dump_bytes, c.folder_bytes});
    record_numbered(recorder, 0, 256);
    recorder.trigger(Trigger::operator_request, nullptr, base_ns);
    DumpOutcome outcome;
    ASSERT_TRUE(wait_outcome(recorder, outcome));
    ASSERT_TRUE(outcome.written);
    const auto bytes = fs::file_size(dir.path() / outcome.file_name);
    const std::uint64_t limit = std::min(c.dump_bytes, c.folder_bytes);
    EXPECT_LE(bytes, limit);
    Pcapng capture;
    ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, capture));
    ASSERT_FALSE(capture.frames.empty());
    ASSERT_LT(capture.frames.size(), 256u);
    const int first = 256 - static_cast<int>(capture.frames.size());
    for (std::size_t i = 0; i < capture.frames.size(); ++i)
      expect_frame_of(capture.frames[i], first + static_cast<int>(i));
    // The next older one: an enhanced packet block of 32 bytes, the IPv4 and
    // UDP headers and the datagram, padded to 4.
    test::NumberedDatagram older;
    test::make_numbered(first - 1, older);
    const std::uint64_t older_frame = 32 + ((28 + older.bytes.size() + 3) & ~std::size_t{3});
    EXPECT_GT(bytes + older_frame, limit);
  }
}

// The dumps in the folder, of every host and market, stay within
// WJ_UDP_DUMPS_MB: the oldest go first, by their last write.
TEST(FlightRecorder, FolderKeepsItsDumpsWithinItsByteLimit) {
  TempDir dir;
  // Five old dumps of 10000 bytes, of this host's and another's names.
  const std::vector<std::string> old = {
      "wjudp-sz-20250101-120000-cut.pcapng", "wjudp-sh-20250102-120000-cut-4242.pcapng",
      "wjudp-sh-20250103-120000-cut.pcapng", "wjudp-sz-20250104-120000-bad_type.pcapng",
      "wjudp-sh-20250105-120000-cut.pcapng"};
  for (std::size_t i = 0; i < old.size(); ++i) {
    test::write_file(dir.path() / old[i], std::string(10000, 'o'));
    set_age(dir.path() / old[i], 3600 - 60 * static_cast<std::int64_t>(i));
  }
  // A link of a dump's name is neither counted, followed nor removed.
  const fs::path target = dir.path() / "elsewhere.bin";
  test::write_file(target, std::string(30000, 't'));
  fs::create_symlink(target, dir.path() / "wjudp-sh-20240101-120000-cut.pcapng");

  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 64, DumpLimits{8000, 40000});
  record_numbered(recorder, 0, 64);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  ASSERT_TRUE(outcome.written);
  const auto dump_bytes = fs::file_size(dir.path() / outcome.file_name);
  ASSERT_LE(dump_bytes, 8000u);
  // 5 * 10000 + the new one within 40000: the two oldest went.
  std::set<std::string> expected(old.begin() + 2, old.end());
  expected.insert(outcome.file_name);
  expected.insert("elsewhere.bin");
  expected.insert("wjudp-sh-20240101-120000-cut.pcapng");
  EXPECT_EQ(files_in(dir.path()), expected);
  std::uintmax_t total = 0;
  for (const auto& name : expected)
    if (name.ends_with(".pcapng") && !fs::is_symlink(dir.path() / name))
      total += fs::file_size(dir.path() / name);
  EXPECT_LE(total, 40000u);
  EXPECT_EQ(fs::file_size(target), 30000u);
}

// What may already stand at a dump's name or at its part names, left by
// another host (of the same process id, in another pid namespace) or
// another user: nothing of it is written through, replaced, removed or
// followed.
struct ObstacleCase {
  const char* name;
  unsigned at_parts;  // 0: at the dump's own name; else at the first this many part names
  enum Kind { regular, dangling_link, link_to_file, directory, fifo } kind;
  bool written;  // the dump is written all the same (under a name or part name of its own)
};

void PrintTo(const ObstacleCase& c, std::ostream* out) { *out << c.name; }

class DumpObstacle : public ::testing::TestWithParam<ObstacleCase> {};

TEST_P(DumpObstacle, IsNeitherWrittenThroughNorReplaced) {
  const ObstacleCase& c = GetParam();
  LogCapture log;
  TempDir dir;
  const std::string name = "wjudp-sh-" + local_stamp(base_ns) + "-operator_request.pcapng";
  const std::string self = std::to_string(::getpid());
  std::vector<fs::path> at;
  if (c.at_parts == 0) at.push_back(dir.path() / name);
  for (unsigned attempt = 1; attempt <= c.at_parts; ++attempt)
    at.push_back(dir.path() / (name + "." + self +
                               (attempt == 1 ? "" : "-" + std::to_string(attempt)) + ".part"));
  const fs::path target = dir.path() / "target.bin";
  if (c.kind == ObstacleCase::link_to_file) test::write_file(target, "someone's file");
  for (const fs::path& path : at) {
    switch (c.kind) {
      case ObstacleCase::regular:
        test::write_file(path, "another host's");
        break;
      case ObstacleCase::dangling_link:
      case ObstacleCase::link_to_file:
        fs::create_symlink(target, path);
        break;
      case ObstacleCase::directory:
        fs::create_directory(path);
        test::write_file(path / "inside", "keeps it from going");
        break;
      case ObstacleCase::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
  }
  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 8);
  record_numbered(recorder, 0, 8);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_EQ(outcome.written, c.written) << outcome.file_name;
  if (c.written) {
    // At the dump's name, the writer's id is added; at a part name the next
    // part name is taken.
    EXPECT_EQ(outcome.file_name, c.at_parts > 0 ? name
                                                : "wjudp-sh-" + local_stamp(base_ns) +
                                                      "-operator_request-" + self + ".pcapng");
    Pcapng capture;
    ASSERT_NO_FATAL_FAILURE(read_pcapng(dir.path() / outcome.file_name, capture));
    EXPECT_EQ(capture.frames.size(), 8u);
    // A link at the name is said, once in the process; nothing else is.
    const std::vector<std::string> warnings = log.warnings();
    const bool link_at_name = c.at_parts == 0 && (c.kind == ObstacleCase::dangling_link ||
                                                  c.kind == ObstacleCase::link_to_file);
    EXPECT_LE(warnings.size(), link_at_name ? 1u : 0u);
    for (const std::string& warning : warnings)
      EXPECT_NE(warning.find(": a symbolic link, left alone"), std::string::npos) << warning;
  } else {
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("File exists; flight recorder dump not written"),
              std::string::npos)
        << log.warnings()[0];
  }
  // What stood there is as it was, and so is what a link names; the
  // writer left no part of its own.
  for (const fs::path& path : at) {
    SCOPED_TRACE(path.filename().string());
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    switch (c.kind) {
      case ObstacleCase::regular:
        EXPECT_EQ(test::read_file(path), "another host's");
        break;
      case ObstacleCase::dangling_link:
        EXPECT_TRUE(fs::is_symlink(status));
        EXPECT_FALSE(fs::exists(target)) << "created through the link";
        break;
      case ObstacleCase::link_to_file:
        EXPECT_TRUE(fs::is_symlink(status));
        EXPECT_EQ(test::read_file(target), "someone's file");
        break;
      case ObstacleCase::directory:
        EXPECT_TRUE(fs::is_directory(status));
        break;
      case ObstacleCase::fifo:
        EXPECT_TRUE(fs::is_fifo(status));
        break;
    }
  }
  const std::size_t extra = c.kind == ObstacleCase::link_to_file ? 1 : 0;
  EXPECT_EQ(files_in(dir.path()).size(), at.size() + extra + (c.written ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpObstacle,
    ::testing::Values(
        ObstacleCase{"another_hosts_dump", 0, ObstacleCase::regular, true},
        ObstacleCase{"dangling_link_at_the_name", 0, ObstacleCase::dangling_link, true},
        ObstacleCase{"link_to_a_file_at_the_name", 0, ObstacleCase::link_to_file, true},
        ObstacleCase{"directory_at_the_name", 0, ObstacleCase::directory, true},
        ObstacleCase{"fifo_at_the_name", 0, ObstacleCase::fifo, true},
        // A part of this process's id may be another host's of the same id,
        // being written: it stays, and the next part name is taken.
        ObstacleCase{"another_hosts_part", 1, ObstacleCase::regular, true},
        ObstacleCase{"dangling_link_at_the_part", 1, ObstacleCase::dangling_link, true},
        ObstacleCase{"link_to_a_file_at_the_part", 1, ObstacleCase::link_to_file, true},
        ObstacleCase{"fifo_at_the_part", 1, ObstacleCase::fifo, true},
        ObstacleCase{"directory_at_the_part", 1, ObstacleCase::directory, true},
        ObstacleCase{"seven_parts_taken", part_attempts - 1, ObstacleCase::regular, true},
        // Every part name taken: no dump, one warning.
        ObstacleCase{"every_part_taken", part_attempts, ObstacleCase::regular, false}),
    [](const ::testing::TestParamInfo<ObstacleCase>& info) { return info.param.name; });

TEST(FlightRecorder, UnwritableDirectoryWarnsOnceAndRecordingGoesOn) {
  LogCapture log;
  TempDir dir;
  const fs::path missing = dir.path() / "not-yet";
  MarketRecorder recorder(decode::Market::sz, missing.c_str(), 4);
  record_numbered(recorder, 0, 5);
  recorder.trigger(Trigger::kernel_drops, nullptr, base_ns);
  recorder.tick(base_ns + 2 * ns_per_second);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_FALSE(outcome.written);
  const std::string name = "wjudp-sz-" + local_stamp(base_ns) + "-kernel_drops.pcapng";
  EXPECT_EQ(outcome.file_name, name);
  const std::vector<std::string> warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find((missing / name).string()), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("No such file or directory"), std::string::npos) << warnings[0];

  // The ring came back: once the directory is there, the next dump holds
  // what was recorded since.
  fs::create_directory(missing);
  record_numbered(recorder, 5, 3);
  recorder.trigger(Trigger::clock_backwards, nullptr, base_ns + ns_per_second);
  record_numbered(recorder, 8, static_cast<int>(aftermath_datagrams));
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_TRUE(outcome.written);
  Pcapng capture;
  ASSERT_NO_FATAL_FAILURE(read_pcapng(missing / outcome.file_name, capture));
  ASSERT_EQ(capture.frames.size(), 3 + aftermath_datagrams);
  for (std::size_t i = 0; i < capture.frames.size(); ++i)
    expect_frame_of(capture.frames[i], 5 + static_cast<int>(i));
  EXPECT_EQ(log.warnings().size(), 1u);
}

// A write that fails halfway (here at a file size limit, as on a full disk):
// the warning with the system's reason, and no partial file left.
TEST(FlightRecorder, FailedWriteRemovesThePartialFile) {
  LogCapture log;
  TempDir dir;
  MarketRecorder recorder(decode::Market::sh, dir.path().c_str(), 32);
  record_numbered(recorder, 0, 40);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 2000;  // the dump takes some 8 KB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  const bool reported = wait_outcome(recorder, outcome);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(reported);
  EXPECT_FALSE(outcome.written);
  EXPECT_TRUE(files_in(dir.path()).empty());
  const std::vector<std::string> warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find((dir.path() / outcome.file_name).string() + ": File too large"),
            std::string::npos)
      << warnings[0];
}

TEST(FlightRecorder, NoHostDirectoryFailsEveryDump) {
  LogCapture log;
  MarketRecorder recorder(decode::Market::sh, nullptr, 4);
  record_numbered(recorder, 0, 1);
  recorder.trigger(Trigger::operator_request, nullptr, base_ns);
  DumpOutcome outcome;
  ASSERT_TRUE(wait_outcome(recorder, outcome));
  EXPECT_FALSE(outcome.written);
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_NE(log.warnings()[0].find(outcome.file_name), std::string::npos);
}

// How much memory a recorder takes, or what it does without it.
struct MemoryCase {
  const char* name;
  std::uint32_t ring;
  std::size_t refuse_from;  // allocations of this size fail; 0: none fails
  bool enabled;
  std::uint32_t kept;
  const char* warning;  // a part of the one warning, or "" for none
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class RecorderMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(RecorderMemory, TakesWhatItNeedsOrStaysOff) {
  const MemoryCase& c = GetParam();
  LogCapture log;
  TempDir dir;
  const long refused = test::FailingAllocations::refused();
  std::optional<MarketRecorder> recorder;
  {
    std::optional<test::FailingAllocations> failing;
    if (c.refuse_from != 0) failing.emplace(c.refuse_from);
    recorder.emplace(decode::Market::sh, dir.path().c_str(), c.ring);
  }
  EXPECT_EQ(recorder->enabled(), c.enabled);
  EXPECT_EQ(recorder->ring(), c.kept);
  const std::vector<std::string> warnings = log.warnings();
  if (*c.warning == '\0') {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
  if (c.ring == 0) {
    EXPECT_EQ(test::FailingAllocations::refused(), refused) << "ring 0 allocated";
  }
  if (c.enabled) return;
  // Off: nothing recorded, no dump, no file.
  record_numbered(*recorder, 0, 20);
  recorder->trigger(Trigger::bad_header, nullptr, base_ns);
  recorder->tick(base_ns + 10 * ns_per_second);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DumpOutcome outcome;
  EXPECT_FALSE(recorder->take_outcome(outcome));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecorderMemory,
                         ::testing::Values(
                             // Off takes nothing: every allocation would fail.
                             MemoryCase{"ring_0", 0, 1, false, 0, ""},
                             MemoryCase{"no_memory_for_the_store", 32, 1 << 16, false, 0,
                                        "WJ_UDP_RECORDER=32: no memory"},
                             MemoryCase{"at_the_bound", max_ring, 0, true, max_ring, ""},
                             MemoryCase{"over_the_bound", max_ring + 1, 0, true, max_ring,
                                        "WJ_UDP_RECORDER=16385 is more than 16384"}),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace wj::recorder
