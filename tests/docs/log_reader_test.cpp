// The readers of wjudp.log the documents give (every `iconv ... -t utf-8`
// in README.md and docs/) against a log of the plug-in's own lines, some of
// which hold a feed byte that is no GBK: each reader gives every line, the
// text around the byte intact, where iconv without -c stops at the first
// such line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode/feed_decoder.h"
#include "decoder_test_support.h"
#include "doc_files.h"
#include "feed_encoder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using wj::decode::Market;

struct LoggedByte {
  Market market;
  bool bad_header;  // else a byte that is no record type
  char byte;
};

// Clean lines around bytes that iconv's GBK cannot read (0xff alone; 0xa1
// and 0xfe before the line's ']') and bytes it reads as something else (0x80
// as the euro sign, 0xb0 with the ']' as one character), and a zero byte.
const LoggedByte logged_bytes[] = {
    {Market::sh, false, 'X'},    {Market::sh, true, '\xff'},  {Market::sz, true, '$'},
    {Market::sz, false, '\xa1'}, {Market::sh, false, '\x80'}, {Market::sz, true, '\xb0'},
    {Market::sh, true, '\xfe'},  {Market::sz, false, '\0'},   {Market::sz, false, '9'},
};

// The plug-in's lines for logged_bytes, as its decoder writes them.
std::string plugin_log() {
  wj::test::LogCapture log;
  for (const LoggedByte& b : logged_bytes) {
    wj::feed::PacketBuilder packet;
    if (b.bad_header) {
      packet.header(b.byte);
    } else {
      packet.header().clock(b.market, wj::test::today, 100000).raw(std::string(1, b.byte));
    }
    auto state = std::make_unique<wj::decode::MarketState>();
    const wj::decode::DecodeContext context{wj::test::test_now, wj::decode::RecordSink{},
                                            log.sink(), *state, &wj::test::test_now};
    wj::decode::decode_packet(wj::decode::market_feed(b.market), packet.bytes().data(),
                              packet.bytes().size(), context);
  }
  std::string text;
  for (const std::string& line : log.lines) text += line;
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of the log in UTF-8 but for its byte: the text up to it and the
// text after it.
struct ExpectedLine {
  std::string before, after;
};

std::vector<ExpectedLine> expected_lines() {
  std::vector<ExpectedLine> lines;
  for (const LoggedByte& b : logged_bytes) {
    const std::string reader = b.market == Market::sh ? "read_sh" : "read_sz";
    lines.push_back({wj::test::test_now_stamp + " (" + reader + ")" +
                         (b.bad_header ? "收到错误数据包[包头=" : "收到错误数据类型[数据="),
                     ",重置接收缓冲"});
  }
  return lines;
}

// The documented readers: each `iconv` command that converts to UTF-8, up to
// the end of its pipe stage.
std::set<std::string> documented_readers(std::set<std::string>& in_operations) {
  const std::regex reader(R"(iconv [^|`]*-t utf-8[^|`]*)");
  std::set<std::string> readers;
  for (const auto& document : wj::docs::documents(WJ_SOURCE_DIR)) {
    for (const auto& line : wj::docs::doc_lines(wj::test::read_file(document))) {
      for (std::sregex_iterator it(line.written.begin(), line.written.end(), reader), end;
           it != end; ++it) {
        std::string command = it->str();
        command.erase(command.find_last_not_of(' ') + 1);
        readers.insert(command);
        // The document that describes the files the plug-in writes.
        if (document.filename() == "operations.md") in_operations.insert(command);
      }
    }
  }
  return readers;
}

class LogReader : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string log = plugin_log();
    ASSERT_EQ(lines_of(log).size(), std::size(logged_bytes)) << "one line per logged byte";
    wj::test::write_file(dir_.path() / "wjudp.log", log);
  }

  // `command` in the log's folder, the log on its standard input as well.
  wj::test::ToolResult read_log(const std::string& command) {
    return wj::test::run_tool("cd '" + dir_.path().string() + "' && " + command +
                              " <wjudp.log 2>/dev/null");
  }

  wj::test::TempDir dir_;
};

TEST_F(LogReader, PlainIconvStopsAtTheFirstLineThatIsNoGbk) {
  const wj::test::ToolResult r = read_log("iconv -f gbk -t utf-8");
  EXPECT_NE(r.status, 0);
  // The first line whole, the second up to its 0xff.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), expected_lines()[1].before) << r.output;
}

TEST_F(LogReader, EveryDocumentedReaderGivesEveryLine) {
  std::set<std::string> in_operations;
  const std::set<std::string> readers = documented_readers(in_operations);
  EXPECT_FALSE(in_operations.empty()) << "docs/operations.md names no reader of wjudp.log";
  const std::vector<ExpectedLine> expected = expected_lines();
  for (const std::string& reader : readers) {
    SCOPED_TRACE(reader);
    const wj::test::ToolResult r = read_log(reader);
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), expected.size()) << "status " << r.status << ":\n" << r.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const ExpectedLine& e = expected[i];
      EXPECT_EQ(line.rfind(e.before, 0), 0u) << line;
      EXPECT_GE(line.size(), e.before.size() + e.after.size()) << line;
      EXPECT_EQ(line.compare(line.size() - std::min(line.size(), e.after.size()), std::string::npos,
                             e.after),
                0)
          << line;
    }
    // A printable byte comes through as it is; the zero byte as the log
    // shows it.
    EXPECT_EQ(lines[0], expected[0].before + "X]" + expected[0].after);
    EXPECT_EQ(lines[7], expected[7].before + "\\x00]" + expected[7].after);
  }
  std::printf("%zu documented readers of wjudp.log, each over %zu lines\n", readers.size(),
              expected.size());
}

}  // namespace
