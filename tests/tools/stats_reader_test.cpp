// Reading the counters file: the header checks that tell a truncated, a
// foreign and another version's file from a good one, the stale test, the
// quantiles, and what wj2rv_stat prints and concludes of a snapshot.
#include "stat/stats_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config_facts.h"
#include "live_snapshot.h"
#include "platform/wall_clock.h"
#include "plugin_entry.h"
#include "stat/stats_report.h"
#include "stats/stats_file.h"

namespace wj::stat {
namespace {

namespace fs = std::filesystem;

// A file image as the writer makes it, owned by this (live) process.
std::vector<unsigned char> good_image() {
  // Zero-filled first, so both markets start closed with all counters at 0 and only the header
  // needs writing. With this process's id and the current time in it, stale_reason finds nothing
  // to report for a snapshot taken soon after.
  std::vector<unsigned char> image(WJ_STATS_FILE_SIZE, 0);
  stats::write_stats_header(image.data(), ::getpid(), wj::platform::wall_clock_ns());
  return image;
}

// A view into the image's own bytes, not a copy: writing through it edits what write() will save.
// The image must still hold a whole header, and the reference dies when the vector is resized or
// cleared, so the cases that shorten the image work on the vector itself.
wj_stats_header& header_of(std::vector<unsigned char>& image) {
  return *reinterpret_cast<wj_stats_header*>(image.data());
}

// Gives each test a folder of its own under the temp directory. The process id and the test's name
// are in the folder name, so tests run in parallel processes do not touch each other's files.
class StatsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wj_reader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Saves under the same name on every call and returns the full path. Mode "wb" cuts the file to
  // nothing first, so a short image leaves no tail of a longer one written before it.
  std::string write(const std::vector<unsigned char>& image) {
    const std::string path = (dir_ / "wjudp.stats").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An empty vector may have a null data(), so the call is skipped; fopen alone has already made
    // the 0-byte file the "empty" case wants.
    if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    return path;
  }

  fs::path dir_;
};

// One way to damage a good image: spoil edits it in place, status is what open must return, and
// error is a fragment its message must contain.
struct BrokenCase {
  const char* name;
  std::function<void(std::vector<unsigned char>&)> spoil;
  OpenStatus status;
  const char* error;
};

TEST_F(StatsFiles, TruncatedForeignAndOtherVersionFilesGiveAClearError) {
  const std::vector<BrokenCase> cases = {
      {"empty", [](auto& i) { i.clear(); }, OpenStatus::truncated,
       "0 bytes, less than its 1984-byte header"},
      {"cut in the header", [](auto& i) { i.resize(100); }, OpenStatus::truncated,
       "100 bytes, less"},
      {"cut in a market", [](auto& i) { i.resize(WJ_STATS_FILE_SIZE - 8); }, OpenStatus::truncated,
       "truncated counters file"},
      {"text", [](auto& i) { std::memcpy(i.data(), "[HQDATABASE_EX]\n", 16); }, OpenStatus::foreign,
       "not a wjudp.stats counters file"},
      {"version 1", [](auto& i) { header_of(i).layout_version = 1; }, OpenStatus::other_version,
       "layout version 1 (an older plug-in's); this wj2rv_stat reads version 6 only"},
      {"version 2", [](auto& i) { header_of(i).layout_version = 2; }, OpenStatus::other_version,
       "layout version 2 (an older plug-in's); this wj2rv_stat reads version 6 only"},
      {"version 3, of power-of-two buckets", [](auto& i) { header_of(i).layout_version = 3; },
       OpenStatus::other_version,
       "layout version 3 (an older plug-in's); this wj2rv_stat reads version 6 only"},
      {"version 4, of shapes since replaced", [](auto& i) { header_of(i).layout_version = 4; },
       OpenStatus::other_version,
       "layout version 4 (an older plug-in's); this wj2rv_stat reads version 6 only"},
      {"version 5, without the receiver's end", [](auto& i) { header_of(i).layout_version = 5; },
       OpenStatus::other_version,
       "layout version 5 (an older plug-in's); this wj2rv_stat reads version 6 only"},
      {"version 7", [](auto& i) { header_of(i).layout_version = 7; }, OpenStatus::other_version,
       "layout version 7; this wj2rv_stat reads version 6 only"},
      {"layout 3's bucket count", [](auto& i) { header_of(i).buckets = 48; }, OpenStatus::foreign,
       "sizes foreign to it"},
      // Layout 2's market block was 88 bytes shorter.
      {"layout 2's block size", [](auto& i) { header_of(i).market_block_size -= 88; },
       OpenStatus::foreign, "sizes foreign to it"},
      // Layout 4's market block was 8 bytes shorter (no log_lines_lost).
      {"layout 4's block size", [](auto& i) { header_of(i).market_block_size -= 8; },
       OpenStatus::foreign, "sizes foreign to it"},
      {"other block size", [](auto& i) { header_of(i).market_block_size += 8; },
       OpenStatus::foreign, "sizes foreign to it"},
      {"three markets", [](auto& i) { header_of(i).market_count = 3; }, OpenStatus::foreign,
       "sizes foreign to it"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> image = good_image();
    c.spoil(image);
    const std::string path = write(image);
    StatsReader reader;
    std::string error;
    EXPECT_EQ(reader.open(path, error), c.status);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.rfind(path, 0), 0u) << "names the file: " << error;
    Snapshot s;
    EXPECT_FALSE(reader.read(s, error));
    StatsReader writer;
    EXPECT_EQ(writer.open(path, error, true), c.status) << "writable, the same checks";
    EXPECT_FALSE(writer.raise_dump_request(0, error));
  }
  StatsReader reader;
  std::string error;
  EXPECT_EQ(reader.open((dir_ / "none").string(), error), OpenStatus::no_file);
  EXPECT_NE(error.find("no counters file here"), std::string::npos) << error;
}

TEST_F(StatsFiles, AGoodFileReadsBackWithItsWriterLive) {
  std::vector<unsigned char> image = good_image();
  // The market blocks follow the header directly, so the first starts at sizeof(wj_stats_header).
  // Index 0 is SH and index 1 is SZ.
  auto* m = reinterpret_cast<wj_stats_market*>(image.data() + sizeof(wj_stats_header));
  m[0].open = 1;
  m[0].port = 10004;
  m[0].datagrams = 905;
  m[1].kernel_drops = 7;
  m[1].recorder_ring = 1024;
  m[1].dumps = 2;
  std::strcpy(m[1].last_dump, "wjudp-sz-20240305-100000-request.pcapng");
  const std::string path = write(image);
  StatsReader reader;
  std::string error;
  // ASSERT ends the test here, since the checks below mean nothing without an open file.
  ASSERT_EQ(reader.open(path, error), OpenStatus::ok) << error;
  Snapshot s;
  ASSERT_TRUE(reader.read(s, error)) << error;
  EXPECT_EQ(s.header.pid, ::getpid());
  EXPECT_EQ(s.markets[0].datagrams, 905u);
  EXPECT_EQ(s.markets[1].kernel_drops, 7);
  EXPECT_EQ(s.markets[1].recorder_ring, 1024u);
  EXPECT_EQ(last_dump_name(s.markets[1]), "wjudp-sz-20240305-100000-request.pcapng");
  // The image was zeroed, so both request cells start at 0; the counts of 1 and 2 further down
  // build on that.
  EXPECT_EQ(s.header.dump_request[0] + s.header.dump_request[1], 0u);
  EXPECT_FALSE(reader.raise_dump_request(1, error)) << "opened read-only";

  // Writable: each request is one more in its market's cell, seen by readers.
  StatsReader writer;
  ASSERT_EQ(writer.open(path, error, true), OpenStatus::ok) << error;
  // Two requests for market 1 and one for market 0 must leave 2 and 1 in the cells: requests are
  // counted, not just flagged.
  for (unsigned market : {1u, 1u, 0u}) ASSERT_TRUE(writer.raise_dump_request(market, error));
  // WJ_STATS_MARKETS is one past the last valid index, the nearest value that must be refused.
  EXPECT_FALSE(writer.raise_dump_request(WJ_STATS_MARKETS, error));
  // The reader opened before the requests is used again without reopening, so its second read has
  // to pick up what the writer handle stored.
  ASSERT_TRUE(reader.read(s, error)) << error;
  EXPECT_EQ(s.header.dump_request[0], 1u);
  EXPECT_EQ(s.header.dump_request[1], 2u);
  EXPECT_EQ(s.markets[0].datagrams, 905u) << "nothing else written";
  EXPECT_EQ(stale_reason(s, default_stale_after_s), "");
  EXPECT_LT(heartbeat_age_s(s), 2.0);
  EXPECT_EQ(stats_path(dir_.string()), path);
  EXPECT_EQ(stats_path(""), "wjudp.stats");
}

// Without a target wj2rv_stat looks where the plug-in writes: the folder
// WJ2RV_LEVEL2_DIR names, else the current one; and when nothing is there it
// says where it looked.
TEST_F(StatsFiles, WithoutATargetTheVariableThenTheCurrentFolderAndTheNoteSaysWhere) {
  const char* variable = "WJ2RV_LEVEL2_DIR";
  const char* saved = std::getenv(variable);
  // The value is copied because a later setenv or unsetenv may invalidate getenv's pointer. After
  // this, the pointer serves only to tell whether the variable was set.
  const std::string saved_value = saved != nullptr ? saved : "";
  const fs::path saved_cwd = fs::current_path();
  // The current folder belongs to the whole process. It is put back at the end, before TearDown
  // removes dir_.
  fs::current_path(dir_);
  const std::string in_dir = (dir_ / "wjudp.stats").string();

  ::unsetenv(variable);
  EXPECT_EQ(stats_path(""), "wjudp.stats");
  // The expected text uses current_path() and not dir_, since the system may report the folder
  // with symbolic links resolved. The variable is unset here, so the note must say so.
  EXPECT_EQ(lookup_note("", "wjudp.stats"),
            "; no folder given and WJ2RV_LEVEL2_DIR not set, so looked in the current folder, " +
                fs::current_path().string());
  ::setenv(variable, "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(stats_path(""), "wjudp.stats");

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  ::setenv(variable, other.c_str(), 1);
  const std::string in_other = (other / "wjudp.stats").string();
  EXPECT_EQ(stats_path(""), in_other);
  EXPECT_EQ(lookup_note("", in_other),
            "; no folder given, so looked in WJ2RV_LEVEL2_DIR=" + other.string());
  // Something there, or a target given: nothing to explain.
  write(good_image());
  // After the move only in_other exists. The first note is empty because a file is there; the
  // second is empty although in_dir is now missing, because a target was given.
  fs::rename(in_dir, in_other);
  EXPECT_EQ(lookup_note("", in_other), "");
  EXPECT_EQ(lookup_note(dir_.string(), in_dir), "");
  EXPECT_EQ(stats_path(dir_.string()), in_dir) << "a target wins over the variable";

  fs::current_path(saved_cwd);
  // Unset and empty are restored as different states, so later tests in this process see the
  // environment as it was.
  if (saved != nullptr) {
    ::setenv(variable, saved_value.c_str(), 1);
  } else {
    ::unsetenv(variable);
  }
}

// The field's text up to its zero; empty when it has none, which no field
// written by the plug-in lacks.
template <std::size_t N>
std::string terminated(const char (&field)[N]) {
  const void* zero = std::memchr(field, '\0', N);
  return zero != nullptr ? std::string(field, static_cast<const char*>(zero) - field) : "";
}

// Whether `text` is whole UTF-8: no character cut at either end.
bool whole_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The plug-in's reading of a zqtsvr.ini into the header, through a file
// and the reader: a header with the configuration checks out as any other,
// and its texts come back terminated within their fields, cut whole.
TEST_F(StatsFiles, TheReceiversConfigurationReadsBackCutAndTerminated) {
  // 200 two-byte characters: the name's cut falls inside one of them
  // unless it steps back.
  std::string long_name = "WJ_X";
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";
  std::ofstream(dir_ / "zqtsvr.ini", std::ios::binary)
      << "[HQDATABASE_EX]\n"
      << long_name << "=1\nWJ_UDP_RCVBUF=big\nWJ_UDP_STATS=1\n"
      << "WJ_UDP_STATS=1\n=5\nWJ_Y=1\nWJ_UDP_LOG_MB=0\n";
  const wj::ReceiverConfig config = wj::read_config(dir_.c_str());
  std::vector<unsigned char> image(WJ_STATS_FILE_SIZE, 0);
  stats::write_stats_header(image.data(), ::getpid(), wj::platform::wall_clock_ns(), &config.facts);
  const std::string path = write(image);
  StatsReader reader;
  std::string error;
  ASSERT_EQ(reader.open(path, error), OpenStatus::ok) << error;
  Snapshot s;
  ASSERT_TRUE(reader.read(s, error)) << error;
  const wj_stats_config& c = s.header.config;

  EXPECT_EQ(c.ini_load, WJ_STATS_INI_READ);
  EXPECT_EQ(terminated(c.ini_path), (dir_ / "zqtsvr.ini").string());
  EXPECT_EQ(terminated(c.log_dir), dir_.string());
  EXPECT_EQ(c.key_count, wj::config_key_count);
  const auto bit = [](const char* key) { return std::uint64_t{1} << wj::config_key_index(key); };
  EXPECT_EQ(c.keys_in_file, bit("WJ_UDP_RCVBUF") | bit("WJ_UDP_STATS") | bit("WJ_UDP_LOG_MB"));
  EXPECT_EQ(c.keys_refused, bit("WJ_UDP_LOG_MB"));
  EXPECT_EQ(c.log_mb, 1024);
  EXPECT_EQ(c.dump_mb, 0) << "no flight recorder: not read";
  EXPECT_EQ(c.ignored_lines, 5u);

  const std::string first = terminated(c.ignored[0]);
  const std::string reason = ": not a key the plug-in reads; ignored";
  ASSERT_GT(first.size(), reason.size()) << "terminated within its field";
  EXPECT_EQ(first.substr(first.size() - reason.size()), reason) << "the reason whole";
  const std::string name = first.substr(0, first.size() - reason.size());
  EXPECT_EQ(long_name.rfind(name, 0), 0u) << name;
  EXPECT_LT(name.size(), long_name.size());
  EXPECT_TRUE(whole_utf8(name)) << name;
  EXPECT_EQ(terminated(c.ignored[1]), "WJ_UDP_RCVBUF: no digits; read as 0");
  EXPECT_EQ(terminated(c.ignored[2]),
            "WJ_UDP_STATS: repeated; only the first line of a key counts");
  EXPECT_EQ(terminated(c.ignored[3]), "(no name): not key=value; ignored");

  const std::string view = render_view(path, s, nullptr, "");
  EXPECT_NE(view.find("\nconfiguration  " + (dir_ / "zqtsvr.ini").string() + "\n"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("\n  ignored   5 lines of [HQDATABASE_EX], the first 4\n    WJ_X\\xc3\\xa9"),
            std::string::npos)
      << view;
  EXPECT_EQ(view.find("WJ_Y"), std::string::npos) << "the fifth not kept\n" << view;
  EXPECT_NE(render_json(s, "").find("\"ignored_lines\":5,\"ignored\":[\"WJ_X\\u00c3\\u00a9"),
            std::string::npos);
}

TEST(ConfigText, CutsLeaveTheZeroAndSplitNoCharacter) {
  const struct {
    const char* text;
    std::size_t size;
    const char* kept;
  } cases[] = {
      {"abc", 8, "abc"},
      {"abcdefg", 8, "abcdefg"},                            // fits exactly
      {"abcdefgh", 8, "abcdefg"},                           // one byte over
      {"abcde\xc3\xa9", 7, "abcde"},                        // a two-byte character across the cut
      {"abcd\xc3\xa9x", 7, "abcd\xc3\xa9"},                 // before it
      {"ab\xe2\x82\xac\xe2\x82\xac", 7, "ab\xe2\x82\xac"},  // three bytes, the second across
      {"\xf0\x9f\x98\x80", 4, ""},                          // nothing whole fits
      {"", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char field[8];
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(wj::put_text(field, c.size, c.text), std::strlen(c.kept));
    EXPECT_EQ(std::string(field), c.kept);
    for (std::size_t i = std::strlen(c.kept); i < c.size; ++i)
      EXPECT_EQ(field[i], '\0') << "zero-padded at " << i;
    for (std::size_t i = c.size; i < sizeof field; ++i)
      EXPECT_EQ(field[i], 'x') << "past the field";
  }
}

TEST(StaleWriter, AnOldHeartbeatOrAGoneProcessMakesAFileStale) {
  Snapshot s{};
  s.header.writer_platform = WJ_STATS_WRITER_LINUX;
  s.header.pid = ::getpid();
  s.taken_ns = wj::platform::wall_clock_ns();
  // Age is measured from taken_ns, not from the clock at the time of the check, so the figures are
  // exact: 1 s passes the 3 s limit, and 5 s below gives "5.0 s".
  s.header.heartbeat_ns = s.taken_ns - 1'000'000'000;
  EXPECT_EQ(stale_reason(s, 3.0), "");
  s.header.heartbeat_ns = s.taken_ns - 5'000'000'000;
  EXPECT_EQ(stale_reason(s, 3.0), "heartbeat 5.0 s old");

  // This yields a process id known to be gone. _exit skips the exit handlers and buffers inherited
  // from the test program, and the parent must reap the child, since an unreaped one still holds
  // its id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // A heartbeat of age 0 leaves the missing process as the one possible reason.
  s.header.heartbeat_ns = s.taken_ns;
  s.header.pid = child;
  EXPECT_EQ(stale_reason(s, 3.0), "writer process " + std::to_string(child) + " no longer runs");
  // A Windows writer's process id means nothing here: only its heartbeat counts.
  s.header.writer_platform = WJ_STATS_WRITER_WINDOWS;
  EXPECT_EQ(stale_reason(s, 3.0), "");
}

TEST(Quantiles, InterpolateWithinTheirBucketCappedAtTheMaximum) {
  wj_stats_histogram h{};
  // With no values there is no rank to look up, and the answer is 0.
  EXPECT_EQ(quantile_ns(h, 0.5), 0u);
  // 1024 < v <= 1152: 100 values spread over it, then one at 600 us.
  h.buckets[bucket_of(1100)] = 100;
  h.buckets[bucket_of(600'000)] = 1;
  h.count = 101;
  h.max_ns = 600'000;
  // The rank is q times the count, rounded up: 0.01 * 101 = 1.01 gives 2, and 0.5 * 101 = 50.5
  // gives 51. The value is placed in its bucket by that rank, so 1024 + 65.28 is rounded up to
  // 1090.
  EXPECT_EQ(quantile_ns(h, 0.01), 1027u);    // rank 2: 1024 + 128 * 2 / 100, rounded up
  EXPECT_EQ(quantile_ns(h, 0.5), 1090u);     // rank 51: 1024 + 65.28
  EXPECT_EQ(quantile_ns(h, 0.99), 1152u);    // rank 100, the bucket's top
  EXPECT_EQ(quantile_ns(h, 1.0), 600'000u);  // the maximum, not the bucket's top
  // The bucket of 3 lies below that of 1100, so rank 51 now falls among its 1000 values.
  h.buckets[bucket_of(3)] = 1000;            // exact below 16 ns
  EXPECT_EQ(quantile_ns(h, 0.5), 3u);
}

// Values of a known spread, from a few ns to a second: every quantile is
// within 12.5% of the true one, as --help says.
TEST(Quantiles, AreWithinAnEighthOfTheTrueValue) {
  std::vector<std::uint64_t> values;
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::uint64_t state = 12345;
  for (int i = 0; i < 200'000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The shift keeps the top 53 bits, and the division by 2 to the 53rd maps them to 0 up to but
    // not including 1. Times 30 this is an exponent of two, so values spread evenly over the
    // magnitudes from 1 to about 1.07e9 ns instead of crowding at the top.
    const double exponent = static_cast<double>(state >> 11) / 9007199254740992.0 * 30.0;
    values.push_back(static_cast<std::uint64_t>(std::exp2(exponent)));
  }
  wj_stats_histogram h{};
  for (const std::uint64_t v : values) {
    ++h.buckets[bucket_of(v)];
    ++h.count;
    h.max_ns = std::max(h.max_ns, v);
  }
  std::sort(values.begin(), values.end());
  for (const double q : {0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 0.9999, 1.0}) {
    // Ranks count from 1, as in quantile_ns: for q 0.5 of 200,000 values the rank is 100,000,
    // which is values[99999] in the sorted list.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    const double truth = static_cast<double>(values[rank - 1]);
    const double figure = static_cast<double>(quantile_ns(h, q));
    // The allowance scales with the true value. Below 8 it is less than 1, so small values must
    // come out exact.
    EXPECT_LE(std::fabs(figure - truth), truth / 8) << "q " << q << " true " << truth;
  }
}

TEST(Reports, JsonHasEveryKey) {
  Snapshot s = live_snapshot();
  s.markets[1].log_lines_lost = 6;
  const std::string json = render_json(s, "");
  for (const char* key : {"\"version\":6",
                          "\"rejoins\":0,\"recorder_ring\":1024,\"dumps\":3,\"dump_failures\":1,"
                          "\"last_dump\":\"wjudp-sh-20240305-100000-bad_header.pcapng\",",
                          "\"rejoins\":2,\"recorder_ring\":0,\"dumps\":0,\"dump_failures\":0,"
                          "\"last_dump\":\"\",",
                          "\"group\":\"239.10.0.2\",\"iface\":\"eth1\",\"source\":"
                          "\"10.200.100.50xyz\",\"foreign\":17,\"rejoins\":2,",
                          "\"group\":\"\",\"iface\":\"\",\"source\":\"\",\"foreign\":0",
                          "\"pid\":4242",
                          "\"library_version\":\"0.1.0\"",
                          "\"heartbeat_age_s\":0.200",
                          "\"stale\":false",
                          "\"sh\":{",
                          "\"sz\":{",
                          "\"open\":true",
                          "\"port\":",
                          "\"rcvbuf_requested\":",
                          "\"rcvbuf_granted\":",
                          "\"dump_refused\":0,\"dump_refusal\":0,\"dump_retry_ns\":0,",
                          "\"datagrams\":905",
                          "\"bytes\":",
                          "\"oversized\":",
                          "\"failed_reads\":",
                          "\"empty\":",
                          "\"bad_header\":",
                          "\"bad_type\":",
                          "\"cut\":",
                          "\"records_by_type\":{\"0\":0,\"1\":0,\"2\":31,",
                          "\"records_delivered\":",
                          "\"deliveries\":",
                          "\"records_rejected_time\":",
                          "\"kernel_drops\":",
                          "\"clock_backwards\":0,\"log_lines_lost\":0,",
                          "\"clock_backwards\":0,\"log_lines_lost\":6,",
                          "\"market_date\":20240305",
                          "\"market_time\":100000",
                          "\"clock_skew_s\":",
                          "\"last_datagram_age_s\":0.500",
                          "\"callback_ns\":{\"count\":3,\"sum\":5000,\"p50\":18",
                          ",\"max\":1900}",
                          "\"datagram_ns\":{\"count\":0"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_NE(render_json(s, "heartbeat 9.0 s old")
                .find("\"stale\":true,\"stale_reason\":\"heartbeat 9.0 s old\""),
            std::string::npos);
}

TEST(View, ShowsEachMarketAndMarksRisingDrops) {
  Snapshot before = live_snapshot();
  Snapshot now = before;
  now.taken_ns += 1'000'000'000;
  now.markets[0].datagrams += 1000;
  now.markets[0].kernel_drops = 12;
  now.markets[1].open = 0;
  const std::string view = render_view("wjudp.stats", now, &before, "");
  EXPECT_NE(view.find("LIVE"), std::string::npos) << view;
  EXPECT_NE(view.find("1000 datagrams/s"), std::string::npos) << view;
  EXPECT_NE(view.find("drops 12   <<< +12 DROPPING"), std::string::npos) << view;
  EXPECT_NE(view.find("SZ  not open"), std::string::npos) << view;
  EXPECT_NE(view.find("callback  p50 1.9us"), std::string::npos) << view;
  EXPECT_NE(view.find("  recorder  ring 1024  dumps 3  failures 1  last "
                      "wjudp-sh-20240305-100000-bad_header.pcapng\n"),
            std::string::npos)
      << view;
  EXPECT_EQ(view.find("multicast"), std::string::npos) << "SH has no group, SZ is not open";
  EXPECT_EQ(view.find("  log "), std::string::npos) << "no line lost, no log line";
  now.markets[0].log_lines_lost = 6;
  EXPECT_NE(render_view("wjudp.stats", now, &before, "").find("  log       lines lost 6\n"),
            std::string::npos);
  now.markets[0].log_lines_lost = 0;
  now.markets[1].open = 1;
  const std::string with_group = render_view("wjudp.stats", now, &before, "");
  EXPECT_NE(with_group.find("  recorder  off\n"), std::string::npos) << with_group;
  EXPECT_NE(with_group.find("multicast group 239.10.0.2  iface eth1  source 10.200.100.50xyz  "
                            "foreign 17  rejoins 2"),
            std::string::npos)
      << with_group;
  EXPECT_NE(
      render_view("wjudp.stats", now, nullptr, "heartbeat 9.0 s old").find("STALE: heartbeat"),
      std::string::npos);
}

}  // namespace
}  // namespace wj::stat
