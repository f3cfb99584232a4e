// recorder_probe DIR: an SH flight recorder with a ring of 32 dumping into
// DIR records numbered datagrams 0 to 49, the last of them the cause of a
// bad_header line, then the aftermath 50 to 57. Prints "written <file name>"
// (exit 0) or "failed <file name>" (exit 1) as the writer thread reports it,
// "no outcome" (exit 2) when it reports nothing within 10 s. Warnings go to
// standard error.
#include <ace/Init_ACE.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "decode/feed_decoder.h"
#include "numbered_datagrams.h"
#include "recorder/flight_recorder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recorder_probe DIR\n");
    return 2;
  }
  ACE::init();
  using namespace wj;
  recorder::MarketRecorder recorder(Market::sh, argv[1], 32);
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
