// The receiver's size rule, without sockets: which completed reads are
// decoded. The rest of the receiver: a completed read through its
// socket-free step in receive_datagram_test.cpp, its endpoint keys on real
// sockets in multicast_receiver_test.cpp, allocation failures in
// receiver_allocation_test.cpp, its log's path in
// platform/host_paths_test.cpp.
#include "receive/WJ_UDP_Handler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace wj::test {
namespace {

using Receiver = receive::WJ_UDP_Handler;

// One read's outcome, byte count and issued limit go into takes_datagram; taken is the answer it
// must give back.
struct SizeRuleCase {
  // Becomes the suffix of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  bool success;
  std::size_t bytes;
  std::size_t read_limit;
  bool taken;
};

// googletest finds this through the struct's namespace and prints the name instead of raw bytes.
void PrintTo(const SizeRuleCase& c, std::ostream* out) { *out << c.name; }

const SizeRuleCase size_rule_cases[] = {
    {"first_read_one_byte", true, 1, Receiver::first_read_size, true},
    {"first_read_4095", true, 4095, Receiver::first_read_size, true},
    {"first_read_4096_is_more_than_a_packet", true, 4096, Receiver::first_read_size, false},
    {"first_read_8192", true, 8192, Receiver::first_read_size, false},
    {"first_read_8193", true, 8193, Receiver::first_read_size, false},
    {"later_read_4000", true, 4000, Receiver::next_read_size, true},
    {"later_read_4001", true, 4001, Receiver::next_read_size, false},
    {"later_read_4095", true, 4095, Receiver::next_read_size, false},
    {"empty_datagram", true, 0, Receiver::first_read_size, false},
    {"failed_read", false, 100, Receiver::first_read_size, false},
    {"failed_later_read", false, 100, Receiver::next_read_size, false},
    {"block_sized_datagram", true, Receiver::read_block_size, Receiver::first_read_size, false},
};

class SizeRule : public ::testing::TestWithParam<SizeRuleCase> {};

TEST_P(SizeRule, DecidesWhichDatagramsAreDecoded) {
  const SizeRuleCase& c = GetParam();
  EXPECT_EQ(Receiver::takes_datagram(c.success, c.bytes, c.read_limit), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Receiver, SizeRule, ::testing::ValuesIn(size_rule_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits the rule's comment states.
static_assert(Receiver::max_packet_size == 4095);
static_assert(Receiver::first_read_size > Receiver::max_packet_size);
static_assert(Receiver::next_read_size == 4000);

}  // namespace
}  // namespace wj::test
