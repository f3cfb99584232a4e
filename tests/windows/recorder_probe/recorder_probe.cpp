// recorder_probe DIR: an SH flight recorder with a ring of 32 dumping into
// DIR records numbered datagrams 0 to 49, the last of them the cause of a
// bad_header line, then the aftermath 50 to 57. Prints "written <file name>"
// (exit 0) or "failed <file name>" (exit 1) as the writer thread reports it,
// "no outcome" (exit 2) when it reports nothing within 10 s. Warnings go to
// standard error.
//
// recorder_probe --sweep DIR: the dump folder's sweep and limits as the
// Windows build does them. Plants in DIR a part held by an open handle, as
// the writer holds its own, an unheld one, both written an hour ago, a
// young unheld one, an old dump, an old renamed copy and a young dump named
// in the future; prints "held: <bytes> bytes" of the held part's facts;
// lets the limits keep one dump; prints "kept <name>" or
// "removed <name>" for each, then closes the held part, sweeps again and
// prints the same of it after "released: ". Exit 0, or 1 when planting
// failed.
#include <ace/Init_ACE.h>
#include <windows.h>
// windows.h first: the runtime's headers rely on its types.
#include <io.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "decode/feed_decoder.h"
#include "numbered_datagrams.h"
#include "platform/file_access.h"
#include "platform/held_files.h"
#include "recorder/dump_files.h"
#include "recorder/flight_recorder.h"

namespace {

// An hour before now, as a file time.
FILETIME an_hour_ago() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= 3600ull * 10'000'000ull;
  return FILETIME{ticks.LowPart, ticks.HighPart};
}

// A new file `path` with a few bytes, left open (and so held) when `keep`
// is not null; dated an hour ago when `old`.
bool plant(const std::string& path, bool old, std::FILE** keep = nullptr) {
  int error = 0;
  std::FILE* file = wj::platform::create_new_file(path.c_str(), error);
  if (file == nullptr || !wj::platform::hold_file(file) || std::fputs("bytes", file) < 0 ||
      std::fflush(file) != 0)
    return false;
  if (old) {
    const FILETIME when = an_hour_ago();
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (::SetFileTime(handle, nullptr, &when, &when) == 0) return false;
  }
  if (keep != nullptr) {
    *keep = file;
    return true;
  }
  return std::fclose(file) == 0;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void print(const char* prefix, const std::string& dir, const std::string& name) {
  std::printf("%s%s %s\n", prefix, exists(dir + name) ? "kept" : "removed", name.c_str());
}

int sweep(const std::string& dir) {
  const std::string held = "wjudp-sh-20200101-000002-cut.pcapng.1.part";
  const char* names[] = {
      "wjudp-sh-20200101-000002-cut.pcapng.1.part", "wjudp-sh-20200101-000003-cut.pcapng.1.part",
      "wjudp-sh-20200101-000004-cut.pcapng.1.part", "wjudp-sh-20200101-000005-cut.pcapng",
      "wjudp-sh-20200101-000006-cut.kept.pcapng",   "wjudp-sh-99991231-235959-cut.pcapng"};
  const bool old[] = {true, true, false, true, true, false};
  std::FILE* holding = nullptr;
  for (int i = 0; i < 6; ++i) {
    if (!plant(dir + names[i], old[i], i == 0 ? &holding : nullptr)) {
      std::printf("could not plant %s\n", names[i]);
      return 1;
    }
  }
  // Its facts are read while it is held: a dump a reader holds still counts.
  wj::platform::EntryFacts facts;
  if (wj::platform::entry_facts((dir + held).c_str(), facts))
    std::printf("held: %llu bytes\n", static_cast<unsigned long long>(facts.bytes));
  wj::recorder::limit_dump_files(dir.c_str(), 1, 1ull << 30);
  for (const char* name : names) print("", dir, name);
  std::fclose(holding);
  wj::recorder::limit_dump_files(dir.c_str(), 1, 1ull << 30);
  print("released: ", dir, held);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sweep") return sweep(std::string(argv[2]) + "\\");
  if (argc != 2) {
    std::fprintf(stderr, "usage: recorder_probe DIR | recorder_probe --sweep DIR\n");
    return 2;
  }
  ACE::init();
  using namespace wj;
  recorder::MarketRecorder recorder(decode::Market::sh, argv[1], 32);
  test::record_numbered(recorder, 0, 50);
  char line[256];
  std::snprintf(line, sizeof line, WJ_BAD_HEADER_FORMAT("read_sh"), 2026, 12, 23, 10, 15, 0, 'X');
  recorder.trigger(recorder::Trigger::bad_header, line, test::base_ns);
  test::record_numbered(recorder, 50, static_cast<int>(recorder::aftermath_datagrams));
  recorder::DumpOutcome outcome;
  for (int i = 0; i < 1000; ++i) {
    if (recorder.take_outcome(outcome)) {
      std::printf("%s %s\n", outcome.written ? "written" : "failed", outcome.file_name);
      std::fflush(stdout);
      return outcome.written ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("no outcome\n");
  return 2;
}
