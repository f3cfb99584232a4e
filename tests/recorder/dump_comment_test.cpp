// The comment a dump carries: the two packet error lines as UTF-8, byte for
// byte, and a trigger without a log line.
#include "recorder/dump_comment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "decode/feed_decoder.h"

namespace wj::recorder {
namespace {

std::string bad_header_line(char header) {
  char line[256];
  std::snprintf(line, sizeof line, WJ_BAD_HEADER_FORMAT("read_sh"), 2026, 12, 23, 10, 15, 0,
                header);
  return line;
}

// The two packet error lines as the comment carries them: UTF-8, byte for
// byte, a byte of 0x80 or more outside the phrases as \xNN, no newline.
struct CommentCase {
  const char* name;
  Trigger trigger;
  std::string log_line;
  std::string comment;
};

void PrintTo(const CommentCase& c, std::ostream* out) { *out << c.name; }

class DumpComment : public ::testing::TestWithParam<CommentCase> {};

TEST_P(DumpComment, IsUtf8) {
  const CommentCase& c = GetParam();
  char comment[dump_comment_size];
  write_dump_comment(c.trigger, c.log_line.c_str(), comment, sizeof comment);
  EXPECT_EQ(std::string(comment), c.comment);
}

std::string bad_type_line(char type) {
  char line[256];
  std::snprintf(line, sizeof line, WJ_BAD_TYPE_FORMAT("read_sz"), 2026, 1, 2, 9, 30, 5, type);
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpComment,
    ::testing::Values(
        CommentCase{"bad_header", Trigger::bad_header, bad_header_line('$'),
                    "bad_header: a datagram whose first byte is not '#'; log: 20261223 10:15:00 "
                    "(read_sh)\xe6\x94\xb6\xe5\x88\xb0\xe9\x94\x99\xe8\xaf\xaf\xe6\x95\xb0\xe6\x8d"
                    "\xae\xe5\x8c\x85[\xe5\x8c\x85\xe5\xa4\xb4=$],\xe9\x87\x8d\xe7\xbd\xae\xe6\x8e"
                    "\xa5\xe6\x94\xb6\xe7\xbc\x93\xe5\x86\xb2"},
        CommentCase{"bad_header_byte_over_0x7f", Trigger::bad_header, bad_header_line('\xb0'),
                    "bad_header: a datagram whose first byte is not '#'; log: 20261223 10:15:00 "
                    "(read_sh)收到错误数据包[包头=\\xB0],重置接收缓冲"},
        CommentCase{"bad_type", Trigger::bad_type, bad_type_line('Q'),
                    "bad_type: a byte that is no record type; log: 20260102 09:30:05 "
                    "(read_sz)收到错误数据类型[数据=Q],重置接收缓冲"},
        CommentCase{"bad_type_gbk_lead_byte", Trigger::bad_type, bad_type_line('\xca'),
                    "bad_type: a byte that is no record type; log: 20260102 09:30:05 "
                    "(read_sz)收到错误数据类型[数据=\\xCA],重置接收缓冲"},
        CommentCase{"no_log_line", Trigger::time_rejected, "",
                    "time_rejected: a record the time test rejected"}),
    [](const ::testing::TestParamInfo<CommentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wj::recorder
