// wj2rv_quote_host, wj2rv_feed_sim, wj2rv_feed_dump and wj2rv_stat refuse bad command lines with a
// clear message and exit status 2: numbers are decimal and finite, counts and ports within their
// range, a port from --ini that the plug-in would not listen on, an output that is the input. Good
// values mean what they say: "010" is 10, the ports of an --ini are those the plug-in opens, an
// explicit port wins over them. A run whose sends fail exits 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "feed/pcap_file.h"
#include "host_process.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using wj::test::count_in;
using wj::test::line_starting;
using wj::test::run_tool;
using wj::test::TempDir;

// "{capture}", "{ini}" and "{link}" in a command line stand for files of the
// test's own.
void substitute(std::string& text, const std::string& name, const std::string& value) {
  // Replaces every occurrence from left to right. The position moves past the inserted value, so a
  // value that itself contains the name is not expanded again and the loop ends. Text without the
  // name is left as it is.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    at += value.size();
  }
}

// A capture holding one datagram (a bare 9-byte header) to each of `ports`.
void write_capture(const fs::path& path, const std::vector<std::uint16_t>& ports) {
  wj::tools::PcapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path.string(), error)) << error;
  // The zeros are built with a count because a literal converted from a C string would stop at the
  // first one. The result is 1 + 8 = 9 bytes.
  const std::string header = "#" + std::string(8, '\0');
  for (const std::uint16_t port : ports) {
    writer.write({0x7f000001, 40000}, {0x7f000001, port}, header, 1700000000, 0);
  }
  // The file has to be closed without error before a tool opens it. A failed ASSERT leaves only
  // this helper, not the test that called it.
  ASSERT_TRUE(writer.close());
}

// One command line that a tool must refuse. The arguments are pasted into a shell command as they
// stand, so shell quoting works in them, and message may be just a fragment of the output.
struct BadCommandCase {
  const char* name;
  const char* arguments;
  const char* message;   // a part of what the tool prints
  std::string ini = "";  // written as {ini}
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const BadCommandCase& c, std::ostream* out) { *out << c.name; }

// Prepares the same files for each case, fills in the placeholders and runs the tool. One subclass
// per tool lets each have its own table of cases, while the message to expect comes from
// GetParam().
class BadCommandTest : public ::testing::TestWithParam<BadCommandCase> {
 protected:
  // Runs `tool` with the case's arguments; standard error is in the output.
  wj::test::ToolResult run(const char* tool) {
    std::string command = std::string(tool) + " " + GetParam().arguments + " 2>&1";
    capture_ = dir_.path() / "capture.pcap";
    // Made whether or not the case names it. The placeholders are replaced after the files exist,
    // so a refusal cannot be put down to a missing capture or ini.
    write_capture(capture_, {10004, 10003});
    // A second name for the same file, for the case that gives the capture as its own output
    // through a link.
    fs::create_symlink(capture_, dir_.path() / "link.pcap");
    wj::test::write_file(dir_.path() / "zqtsvr.ini", GetParam().ini);
    substitute(command, "{capture}", capture_.string());
    substitute(command, "{link}", (dir_.path() / "link.pcap").string());
    substitute(command, "{ini}", (dir_.path() / "zqtsvr.ini").string());
    // This path is filled in but the file is not created, so finding it after the run means that
    // the tool made it.
    substitute(command, "{out}", (dir_.path() / "out.pcap").string());
    return run_tool(command);
  }

  TempDir dir_;
  fs::path capture_;
};

// Adds nothing to the base; it exists so that the feed_sim table is bound to this test alone.
class FeedSimRefuses : public BadCommandTest {};

TEST_P(FeedSimRefuses, WithTheMessageAndStatusTwo) {
  // Status 2 sets a refused command line apart from a run that failed, which exits 1.
  const wj::test::ToolResult r = run(WJ_FEED_SIM_PATH);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  // The options must be checked before the output is opened, or a refused command would leave an
  // empty capture or destroy an earlier one.
  EXPECT_FALSE(fs::exists(dir_.path() / "out.pcap")) << "nothing written";
}

// The value is text, not a number, so a case can hold anything an ini could.
const std::string ini_sh(const std::string& value) {
  return "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + value + "\n";
}

// Many values sit just outside a limit: 65536 for a port, 3601 for the cycle, 256 for the TTL, 2
// to the 64th for the count. 1e999 is too large for a double and so counts as not finite. "08"
// must be read as decimal 8 and refused for its range, not its form. An ini port of 65536 has low
// 16 bits of 0, so it names no usable port. The closing lambda takes the test's suffix from name,
// which must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedSimRefuses,
    ::testing::Values(
        BadCommandCase{"SpeedNan", "--speed nan --pcap {out}",
                       "--speed: nan is not a finite number"},
        BadCommandCase{"SpeedInfinity", "--speed inf --pcap {out}",
                       "--speed: inf is not a finite number"},
        BadCommandCase{"SpeedZero", "--speed 0 --pcap {out}", "--speed: 0 is not above 0"},
        BadCommandCase{"SpeedHexFloat", "--speed 0x1p3 --pcap {out}",
                       "--speed: 0x1p3 is not a decimal number"},
        BadCommandCase{"CycleNan", "--cycle nan --pcap {out}",
                       "--cycle: nan is not a finite number"},
        BadCommandCase{"CycleTooLong", "--cycle 3601 --pcap {out}",
                       "--cycle: 3601 is not 0.001 to 3600"},
        BadCommandCase{"RateNan", "--rate nan --pcap {out}", "--rate: nan is not a finite number"},
        BadCommandCase{"RateNegative", "--rate -5 --pcap {out}", "--rate: -5 is not above 0"},
        BadCommandCase{"DurationNan", "--duration nan --pcap {out}",
                       "--duration: nan is not a finite number"},
        BadCommandCase{"DurationMinusInfinity", "--duration -inf --pcap {out}",
                       "--duration: -inf is not a finite number"},
        BadCommandCase{"DurationOverflows", "--duration 1e999 --pcap {out}",
                       "--duration: 1e999 is not a finite number"},
        BadCommandCase{"BadRatioNan", "--bad-ratio nan --pcap {out}",
                       "--bad-ratio: nan is not a finite number"},
        BadCommandCase{"BadRatioAboveOne", "--bad-ratio 1.5 --pcap {out}",
                       "--bad-ratio: 1.5 is not 0 to 1"},
        BadCommandCase{"PortHex", "--sh-port 0x2714 --pcap {out}",
                       "--sh-port: 0x2714 is not a decimal integer (1 to 65535)"},
        BadCommandCase{"PortZero", "--sz-port 0 --pcap {out}", "--sz-port: 0 is not in 1 to 65535"},
        BadCommandCase{"PortAbove16Bits", "--sh-port 65536 --pcap {out}",
                       "--sh-port: 65536 is not in 1 to 65535"},
        BadCommandCase{"PortWithSign", "--sh-port +10 --pcap {out}",
                       "--sh-port: +10 is not a decimal integer"},
        BadCommandCase{"CountNegative", "--count -1 --pcap {out}",
                       "--count: -1 is not a decimal integer (0 or more)"},
        BadCommandCase{"CountOversized", "--count 18446744073709551616 --pcap {out}",
                       "--count: 18446744073709551616 is not 0 or more"},
        BadCommandCase{"BurstHex", "--burst 0x10 --pcap {out}",
                       "--burst: 0x10 is not a decimal integer"},
        BadCommandCase{"SeedNegative", "--seed -5 --pcap {out}",
                       "--seed: -5 is not a decimal integer"},
        BadCommandCase{"ExpectMaxFraction", "--expect-max 1.5 --pcap {out}",
                       "--expect-max: 1.5 is not a decimal integer"},
        BadCommandCase{"InstrumentsExponent", "--sh-instruments 1e3 --pcap {out}",
                       "--sh-instruments: 1e3 is not a decimal integer (1 to 4999)"},
        BadCommandCase{"MaxDatagramTooSmall", "--max-datagram 08 --pcap {out}",
                       "--max-datagram: 08 is not in 433 to 4000"},
        BadCommandCase{"ClockEveryNegative", "--clock-every -1 --pcap {out}",
                       "--clock-every: -1 is not a decimal integer"},
        BadCommandCase{"ClockOffsetHuge", "--clock-offset 10000000000000 --pcap {out}",
                       "--clock-offset: 10000000000000 is not in -3162240000 to 3162240000"},
        BadCommandCase{"ClockOffsetInt64Max", "--clock-offset 9223372036854775807 --pcap {out}",
                       "--clock-offset: 9223372036854775807 is not in"},
        BadCommandCase{"ClockOffsetBeyondInt64", "--clock-offset -9223372036854775809 --pcap {out}",
                       "--clock-offset: -9223372036854775809 is not in"},
        BadCommandCase{"IniPortZeroBits", "--ini {ini} --pcap {out}", "WJ_UDP_PORT_SH=65536 in ",
                       ini_sh("65536")},
        BadCommandCase{"IniTurnsTheOnlyMarketOff", "--ini {ini} --markets sh --pcap {out}",
                       "turns off every market --markets asks for", ini_sh("0")},
        BadCommandCase{"GroupOutsideMulticast", "--group 10.0.0.1 --pcap {out}",
                       "--group: 10.0.0.1 is not an IPv4 multicast group (224.0.0.0/4)"},
        BadCommandCase{"GroupAName", "--group feeds.example --pcap {out}",
                       "--group: feeds.example is not an IPv4 address"},
        BadCommandCase{"GroupAndHost", "--group 239.1.1.1 --host 127.0.0.1 --pcap {out}",
                       "--host excludes --group"},
        BadCommandCase{"IfaceAName", "--iface eth0 --pcap {out}",
                       "--iface: eth0 is not an IPv4 address"},
        BadCommandCase{"TtlAbove255", "--ttl 256 --pcap {out}", "--ttl: 256 is not in 0 to 255"},
        BadCommandCase{"SourceIpCut", "--source-ip 127.0.0 --pcap {out}",
                       "--source-ip: 127.0.0 is not an IPv4 address"}),
    [](const auto& info) { return std::string(info.param.name); });

// Same checks as for feed_sim, but here the capture is an input that must survive the refusal.
class FeedDumpRefuses : public BadCommandTest {};

TEST_P(FeedDumpRefuses, WithTheMessageAndStatusTwo) {
  // Being a lambda, this measures the file where it is called, after the run. It could not be
  // measured earlier, since run() is what creates the capture.
  const auto size_before = [&] { return fs::file_size(dir_.path() / "capture.pcap"); };
  const wj::test::ToolResult r = run(WJ_FEED_DUMP_PATH);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  // An empty result means no line starts with "summary", so the tool stopped before it decoded
  // anything.
  EXPECT_EQ(line_starting(r.output, "summary"), "") << "nothing decoded";
  // Opening the capture for writing as the --records file would have cut it to 0 bytes; a size
  // above 0 shows that the clash was noticed first.
  EXPECT_GT(size_before(), 0u) << "the capture is intact";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeedDumpRefuses,
    ::testing::Values(BadCommandCase{"ReplaySpeedNan", "--replay --speed nan {capture}",
                                     "--speed: nan is not a finite number"},
                      BadCommandCase{"ReplaySpeedInfinity", "--replay --speed infinity {capture}",
                                     "--speed: infinity is not a finite number"},
                      BadCommandCase{"ReplaySpeedNegative", "--replay --speed -2 {capture}",
                                     "--speed: -2 is not above 0"},
                      BadCommandCase{"PortHex", "--sh-port 0x2714 {capture}",
                                     "--sh-port: 0x2714 is not a decimal integer (1 to 65535)"},
                      BadCommandCase{"PortNegative", "--sz-port -1 {capture}",
                                     "--sz-port: -1 is not in 1 to 65535"},
                      BadCommandCase{"PortFraction", "--sz-port 10003.5 {capture}",
                                     "--sz-port: 10003.5 is not a decimal integer"},
                      BadCommandCase{"LevelsHex", "--levels 0xA {capture}",
                                     "--levels: 0xA is not a decimal integer"},
                      BadCommandCase{"LevelsAboveTen", "--levels 011 {capture}",
                                     "--levels: 011 is not in 0 to 10"},
                      BadCommandCase{"RecordsIsTheCapture", "--records {capture} {capture}",
                                     "is the capture itself"},
                      BadCommandCase{"RecordsIsALinkToTheCapture", "--records {link} {capture}",
                                     "is the capture itself"},
                      BadCommandCase{"IniPortZeroBits", "--ini {ini} {capture}",
                                     "WJ_UDP_PORT_SH=65536 in ", ini_sh("65536")},
                      BadCommandCase{"ReplayGroupOutsideMulticast",
                                     "--replay --group 240.0.0.1 {capture}",
                                     "--group: 240.0.0.1 is not an IPv4 multicast group"},
                      BadCommandCase{"ReplayTtlNegative", "--replay --ttl -1 {capture}",
                                     "--ttl: -1 is not in 0 to 255"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture writes no counters file, so the messages expected here have to come from checking
// the options, not from reading a snapshot.
class StatRefuses : public BadCommandTest {};

TEST_P(StatRefuses, WithTheMessageAndStatusTwo) {
  const wj::test::ToolResult r = run(WJ_STAT_PATH);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
}

// The market after --dump may be left out, as the cases with --dump --dump-wait show, and its name
// must be in lower case. The wait has to be above 0 and at most 600 seconds, so 0 and 601 are the
// nearest whole numbers refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StatRefuses,
    ::testing::Values(
        BadCommandCase{"DumpMarketUnknown", "--dump xx {ini}",
                       "--dump: xx is not a market (sh or sz)"},
        BadCommandCase{"DumpMarketInCapitals", "--dump SH", "--dump: SH is not a market"},
        BadCommandCase{"DumpWaitNan", "--dump --dump-wait nan",
                       "--dump-wait: nan is not a finite number"},
        BadCommandCase{"DumpWaitInfinity", "--dump --dump-wait inf",
                       "--dump-wait: inf is not a finite number"},
        BadCommandCase{"DumpWaitZero", "--dump sh --dump-wait 0",
                       "--dump-wait: 0 is not above 0 up to 600"},
        BadCommandCase{"DumpWaitTooLong", "--dump sz --dump-wait 601",
                       "--dump-wait: 601 is not above 0 up to 600"},
        BadCommandCase{"DumpWaitWithoutDump", "--dump-wait 2", "--dump-wait requires --dump"},
        BadCommandCase{"DumpWithJson", "--dump --json", "exclude each other"}),
    [](const auto& info) { return std::string(info.param.name); });

class QuoteHostRefuses : public BadCommandTest {};

// wj2rv_quote_host's own options go through the same checker as the others'.
TEST_P(QuoteHostRefuses, WithTheMessageAndStatusTwo) {
  const wj::test::ToolResult r = run(WJ_QUOTE_HOST_PATH);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  EXPECT_EQ(r.output.rfind("wj2rv_quote_host: ", 0), 0u) << r.output;
}

// The empty --plugin value is written as two quotes, which the shell turns into an empty argument.
// 99999999999 is a whole number but does not fit in 32 bits, and it must be refused, not wrapped
// to a smaller count. /dev/null exists without being a folder, so --dir has to test for more than
// existence.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteHostRefuses,
    ::testing::Values(
        BadCommandCase{"CallsNegative", "--calls -1", "--calls: bad value '-1': expected a whole"},
        BadCommandCase{"CallsHex", "--calls 0x10",
                       "bad value '0x10': expected a whole number >= 0"},
        BadCommandCase{"CallsExponent", "--calls 1e3", "bad value '1e3': expected a whole number"},
        BadCommandCase{"CallsPastItsRange", "--calls 99999999999",
                       "bad value '99999999999': expected a whole number >= 0"},
        BadCommandCase{"ForNan", "--for nan", "--for: bad value 'nan': expected seconds >= 0"},
        BadCommandCase{"ForInfinity", "--for inf", "bad value 'inf': expected seconds >= 0"},
        BadCommandCase{"ForHexFloat", "--for 0x1p3", "bad value '0x1p3': expected seconds >= 0"},
        BadCommandCase{"PluginEmpty", "--plugin ''", "--plugin: bad value '': expected a path"},
        BadCommandCase{"DirMissing", "--dir /no-such-folder-of-wj2rv",
                       "--dir: /no-such-folder-of-wj2rv is not a folder"},
        BadCommandCase{"DirIsAFile", "--dir /dev/null", "--dir: /dev/null is not a folder"},
        BadCommandCase{"FlagWithAValue", "--quiet=false", "disallowed flag override"},
        BadCommandCase{"UnknownOption", "--nonsense", "not expected: --nonsense"}),
    [](const auto& info) { return std::string(info.param.name); });

// Which datagrams of a capture with one to each of 10004, 10003, 4464, 10
// and 10010 wj2rv_feed_dump takes for each market.
struct PortCase {
  // The arguments may use {ini}. sh and sz are the datagrams expected for each market; with one
  // datagram to each port, they are 1 for a market that listens and 0 for one that is off.
  const char* name;
  const char* arguments;
  std::string ini;  // written as {ini}
  std::uint64_t sh, sz;
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class FeedDumpPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(FeedDumpPorts, TakesThePortsThePluginWouldListenOn) {
  const PortCase& c = GetParam();
  TempDir dir;
  const fs::path capture = dir.path() / "capture.pcap";
  // Ports 10004 and 10003 are the defaults, and the other three are reached only through options
  // or an ini. 4464 is 70000 less 65536, the port that remains when 70000 is cut to 16 bits.
  write_capture(capture, {10004, 10003, 4464, 10, 10010});
  wj::test::write_file(dir.path() / "zqtsvr.ini", c.ini);
  // The capture's path is appended directly, so {ini} is the one placeholder left to replace.
  std::string command = std::string(WJ_FEED_DUMP_PATH) + " --summary " + c.arguments + " " +
                        capture.string() + " 2>&1";
  substitute(command, "{ini}", (dir.path() / "zqtsvr.ini").string());
  const wj::test::ToolResult r = run_tool(command);
  // A failed run has no summary to count, so the test stops here and shows the tool's output.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(count_in(line_starting(r.output, "summary SH"), "datagrams"), c.sh) << r.output;
  EXPECT_EQ(count_in(line_starting(r.output, "summary SZ"), "datagrams"), c.sz) << r.output;
  // Each of the five datagrams is counted once, for SH, for SZ or as another port. With SH off and
  // SZ on 10010 the counts are 0 and 1, which leaves 4.
  EXPECT_EQ(count_in(line_starting(r.output, "capture"), "other_ports"), 5 - c.sh - c.sz);
}

// Both keys are written, unlike in ini_sh, so neither market falls back to its default port.
const std::string ini_ports(const std::string& sh, const std::string& sz) {
  return "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=" + sh + "\nWJ_UDP_PORT_SZ=" + sz + "\n";
}

// A negative port turns the market off before any cut to 16 bits: -70000 would leave 61072, a
// valid port, yet 0 datagrams are expected. Text without digits counts as 0, so it is off too.
// 0x2714 and 0x2713 are 10004 and 10003: hexadecimal is accepted in the ini though refused on the
// command line. In the last two cases the explicit port revives a market the ini has turned off,
// and the other market keeps its ini port.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedDumpPorts,
    ::testing::Values(
        PortCase{"Defaults", "", "", 1, 1},
        // In base 0 these would be 8 and 2356.
        PortCase{"LeadingZeroIsDecimal", "--sh-port 010 --sz-port 04464", "", 1, 1},
        PortCase{"IniLow16Bits", "--ini {ini}", ini_ports("70000", "10"), 1, 1},
        PortCase{"IniZeroTurnsOff", "--ini {ini}", ini_ports("0", "10010"), 0, 1},
        PortCase{"IniNegativeTurnsOff", "--ini {ini}", ini_ports("-1", "-70000"), 0, 0},
        PortCase{"IniWithoutDigitsTurnsOff", "--ini {ini}", ini_ports("off", "10003"), 0, 1},
        // The plug-in reads the ini as GetPrivateProfileIntA does: base 0.
        PortCase{"IniHexAsThePluginReadsIt", "--ini {ini}", ini_ports("0x2714", "0x2713"), 1, 1},
        PortCase{"IniMissingKeysAreTheDefaults", "--ini {ini}", "[HQDATABASE_EX]\n", 1, 1},
        PortCase{"ExplicitPortWinsOverIni", "--ini {ini} --sh-port 10010", ini_ports("0", "4464"),
                 1, 1},
        PortCase{"ExplicitPortWinsOverIniOff", "--ini {ini} --sz-port 10010", ini_ports("10", "0"),
                 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// wj2rv_feed_sim sends to the ini's ports, leaves out a market the ini turns off,
// and an explicit port wins; seen through the capture it writes.
TEST(FeedSimPorts, IniPortsAndExplicitPortsInTheCapture) {
  TempDir dir;
  // SH becomes port 4464, the low 16 bits of 70000, and SZ is turned off.
  wj::test::write_file(dir.path() / "zqtsvr.ini", ini_ports("70000", "0"));
  // Simulates into a capture, then returns feed_dump's text for it. feed_dump is not given the
  // ini, so the caller has to name the ports it expects; a datagram sent elsewhere then shows up
  // in other_ports.
  const auto sim_then_dump = [&](const std::string& sim_args, const std::string& dump_args) {
    const fs::path capture = dir.path() / "sim.pcap";
    const wj::test::ToolResult sim =
        run_tool(std::string(WJ_FEED_SIM_PATH) + " -q --count 40 --rate 100000 --ini " +
                 (dir.path() / "zqtsvr.ini").string() + " --pcap " + capture.string() + " " +
                 sim_args + " 2>&1");
    EXPECT_EQ(sim.status, 0) << sim.output;
    return run_tool(std::string(WJ_FEED_DUMP_PATH) + " --summary " + dump_args + " " +
                    capture.string() + " 2>&1")
        .output;
  };
  // SH to 4464 only: SZ is off.
  std::string dump = sim_then_dump("", "--sh-port 4464 --sz-port 10003");
  // All 40 datagrams must be SH's. Had SZ still been sent to its default port 10003, feed_dump
  // would have counted it as SZ and SH would fall short of 40.
  EXPECT_EQ(count_in(line_starting(dump, "summary SH"), "datagrams"), 40u) << dump;
  EXPECT_EQ(count_in(line_starting(dump, "capture"), "other_ports"), 0u) << dump;
  // An explicit SZ port turns SZ back on; SH stays at the ini's port.
  dump = sim_then_dump("--sz-port 10011", "--sh-port 4464 --sz-port 10011");
  // Two markets now share the 40 datagrams in a split this test does not fix, so each is only
  // required to have some, and other_ports of 0 shows that none went to a third port.
  EXPECT_GT(count_in(line_starting(dump, "summary SH"), "datagrams"), 0u) << dump;
  EXPECT_GT(count_in(line_starting(dump, "summary SZ"), "datagrams"), 0u) << dump;
  EXPECT_EQ(count_in(line_starting(dump, "capture"), "other_ports"), 0u) << dump;
}

TEST(FeedSimHelp, SaysHowTheIniIsRead) {
  const wj::test::ToolResult r = run_tool(std::string(WJ_FEED_SIM_PATH) + " --help");
  EXPECT_EQ(r.status, 0);
  // The help wraps its descriptions: read them as running text.
  const std::string text = std::regex_replace(r.output, std::regex(R"(\s+)"), " ");
  EXPECT_NE(text.find("0 or less turns that market off"), std::string::npos) << r.output;
  EXPECT_NE(text.find("--sh-port and --sz-port win over it"), std::string::npos) << r.output;
}

// Sending fails where the network is unreachable: a fresh network namespace
// whose loopback is down.
TEST(FeedSimSendErrors, ARunWithSendErrorsExitsOne) {
  // Tries a namespace with a command that does nothing. Where unshare is missing or not permitted
  // the test is skipped, so a failure below points at feed_sim and not at the machine.
  if (run_tool("unshare -n true 2>/dev/null").status != 0) {
    GTEST_SKIP() << "no network namespace for this user";
  }
  // No --pcap is given here, so the datagrams go to the network, where each send can fail.
  const wj::test::ToolResult r =
      run_tool("unshare -n " + std::string(WJ_FEED_SIM_PATH) + " -q --count 10 --rate 1000 2>&1");
  EXPECT_EQ(r.status, 1) << r.output;
  // Any number above 0 will do: the rule tested is that send errors are reported and turn the exit
  // status to 1, not how many of the 10 sends fail.
  EXPECT_GT(count_in(line_starting(r.output, "send_errors"), "send_errors"), 0u) << r.output;
}

}  // namespace
