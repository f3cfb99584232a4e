// The recvmmsg batch the Linux proactor serves its reads from, on a socket
// pair: datagrams in order, whole or marked cut, many at a time; and the
// control data and sender parsed from what recvmsg leaves.
#include "receive/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace wj::test {
namespace {

class DatagramBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
    const int big = 1 << 20;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ASSERT_TRUE(batch_.usable());
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::string take() {
    const receive::DatagramBatch::Datagram d = batch_.take();
    EXPECT_FALSE(d.truncated);
    return std::string(d.bytes, d.length);
  }

  int fds_[2] = {-1, -1};
  receive::DatagramBatch batch_;
};

TEST_F(DatagramBatchTest, TakesWhatIsQueuedInOrderAndThenReportsNothingThere) {
  const std::vector<std::string> sent = {"#", std::string(4000, 'b'), "#three", ""};
  for (const std::string& s : sent) send(s);
  ASSERT_EQ(batch_.refill(fds_[1]), 4);
  for (const std::string& s : sent) {
    ASSERT_FALSE(batch_.empty());
    EXPECT_EQ(take(), s);
  }
  EXPECT_TRUE(batch_.empty());
  errno = 0;
  EXPECT_EQ(batch_.refill(fds_[1]), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(batch_.empty());
}

TEST_F(DatagramBatchTest, MoreThanOneBatchComesInLaterRefills) {
  const unsigned total = receive::DatagramBatch::slots + 5;
  for (unsigned i = 0; i < total; ++i) send("#" + std::to_string(i));
  ASSERT_EQ(batch_.refill(fds_[1]), static_cast<int>(receive::DatagramBatch::slots));
  unsigned next = 0;
  while (!batch_.empty()) EXPECT_EQ(take(), "#" + std::to_string(next++));
  ASSERT_EQ(batch_.refill(fds_[1]), 5);
  while (!batch_.empty()) EXPECT_EQ(take(), "#" + std::to_string(next++));
  EXPECT_EQ(next, total);
}

TEST_F(DatagramBatchTest, ADatagramLongerThanItsSlotIsMarkedCutAndNeverOverruns) {
  send(std::string(receive::DatagramBatch::slot_size + 100, 'x'));
  send("#after");
  ASSERT_EQ(batch_.refill(fds_[1]), 2);
  const receive::DatagramBatch::Datagram cut = batch_.take();
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.length, receive::DatagramBatch::slot_size);
  EXPECT_EQ(take(), "#after");
}

// A refill's first datagram lands in the caller's buffer, cut to its size
// when longer; a refill after it, with or without such a buffer, starts
// afresh: nothing of the last call's lengths or flags stays behind.
TEST_F(DatagramBatchTest, FirstDatagramLandsInTheGivenBufferAndEachRefillStartsAfresh) {
  struct Round {
    std::size_t first_size;  // 0: no buffer of the caller's
    std::vector<std::string> sent;
  };
  const std::vector<Round> rounds = {
      {8, {"#0123456789", "#whole-after-cut"}},  // first cut, the second whole
      {0, {"#short"}},                           // back into the batch's own slot
      {100, {"#a", std::string(3000, 'c'), "#b"}},
      {4000, {std::string(4000, 'd')}},  // exactly the buffer's size
      {0, {"#x", "#y"}},
  };
  std::vector<char> buffer(4000, '\0');
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const Round& round = rounds[r];
    for (const std::string& s : round.sent) send(s);
    sockaddr_in from{};
    const receive::DatagramBatch::FirstSlot first{buffer.data(), round.first_size, &from};
    ASSERT_EQ(batch_.refill(fds_[1], round.first_size != 0 ? &first : nullptr),
              static_cast<int>(round.sent.size()))
        << "round " << r;
    for (std::size_t i = 0; i < round.sent.size(); ++i) {
      const receive::DatagramBatch::Datagram d = batch_.take();
      const std::string& s = round.sent[i];
      const bool in_buffer = i == 0 && round.first_size != 0;
      EXPECT_EQ(d.bytes == buffer.data(), in_buffer) << "round " << r << " datagram " << i;
      const bool cut = in_buffer && s.size() > round.first_size;
      EXPECT_EQ(d.truncated, cut) << "round " << r << " datagram " << i;
      EXPECT_EQ(std::string(d.bytes, d.length), cut ? s.substr(0, round.first_size) : s)
          << "round " << r << " datagram " << i;
    }
    EXPECT_TRUE(batch_.empty());
  }
}

// A batch in the caller's memory: each datagram names its slot, and a slot
// given other memory fills that from the next refill on, while the memory
// it had keeps what it held.
TEST(DatagramBatchInCallersMemory, EachSlotFillsTheMemoryItWasLastGiven) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  std::vector<std::vector<char>> memory(receive::DatagramBatch::slots + 1,
                                        std::vector<char>(receive::DatagramBatch::slot_size));
  char* slots[receive::DatagramBatch::slots];
  for (unsigned i = 0; i < receive::DatagramBatch::slots; ++i) slots[i] = memory[i].data();
  receive::DatagramBatch batch(slots);
  ASSERT_TRUE(batch.usable());

  for (const char* s : {"#0", "#1", "#2"}) ASSERT_EQ(::send(fds[0], s, 2, 0), 2);
  ASSERT_EQ(batch.refill(fds[1]), 3);
  for (unsigned i = 0; i < 3; ++i) {
    const receive::DatagramBatch::Datagram d = batch.take();
    EXPECT_EQ(d.slot, i);
    EXPECT_EQ(d.bytes, memory[i].data());
  }
  batch.use_slot_memory(1, memory[receive::DatagramBatch::slots].data());

  for (const char* s : {"#3", "#4"}) ASSERT_EQ(::send(fds[0], s, 2, 0), 2);
  ASSERT_EQ(batch.refill(fds[1]), 2);
  EXPECT_EQ(batch.take().bytes, memory[0].data());
  const receive::DatagramBatch::Datagram moved = batch.take();
  EXPECT_EQ(moved.slot, 1u);
  EXPECT_EQ(moved.bytes, memory[receive::DatagramBatch::slots].data());
  EXPECT_EQ(std::string(moved.bytes, moved.length), "#4");
  EXPECT_EQ(std::string(memory[1].data(), 2), "#1") << "the slot's old memory was written";

  // A refill's first datagram in a FirstSlot is in no slot.
  char first_bytes[8];
  sockaddr_in from{};
  const receive::DatagramBatch::FirstSlot first{first_bytes, sizeof first_bytes, &from};
  ASSERT_EQ(::send(fds[0], "#5", 2, 0), 2);
  ASSERT_EQ(batch.refill(fds[1], &first), 1);
  EXPECT_EQ(batch.take().slot, receive::DatagramBatch::slots);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Memory not given for every slot: no batch.
TEST(DatagramBatchInCallersMemory, IsNotUsableWithoutMemoryForEverySlot) {
  std::vector<char> one(receive::DatagramBatch::slot_size);
  char* slots[receive::DatagramBatch::slots] = {one.data()};
  EXPECT_FALSE(receive::DatagramBatch(slots).usable());
}

TEST_F(DatagramBatchTest, ASenderOfAnotherFamilyIsUnknown) {
  send("#");
  ASSERT_EQ(batch_.refill(fds_[1]), 1);
  EXPECT_FALSE(batch_.take().info.source_known);
}

// Control data as the kernel lays it out, built by hand.
class ControlData {
 public:
  template <class T>
  ControlData& add(int level, int type, const T& value, std::size_t length = sizeof(T)) {
    const std::size_t at = used_;
    used_ += CMSG_SPACE(sizeof(T));
    cmsghdr header{};
    header.cmsg_level = level;
    header.cmsg_type = type;
    header.cmsg_len = CMSG_LEN(length);
    std::memcpy(buffer_ + at, &header, sizeof header);
    std::memcpy(buffer_ + at + CMSG_LEN(0), &value, sizeof value);
    return *this;
  }
  decode::DatagramFacts parse() {
    msghdr m{};
    m.msg_control = buffer_;
    m.msg_controllen = used_;
    return receive::parse_datagram_facts(m);
  }

 private:
  alignas(cmsghdr) char buffer_[512] = {};
  std::size_t used_ = 0;
};

TEST(ParseDatagramFacts, TakesEachFigureItKnowsAndSkipsTheRest) {
  const timespec ts{1'767'000'000, 123'456'789};
  const std::uint32_t drops = 7;
  in_pktinfo packet{};
  packet.ipi_addr.s_addr = htonl(0xEF010203);  // 239.1.2.3
  const std::uint32_t other = 99;

  const decode::DatagramFacts all = ControlData()
                                        .add(SOL_SOCKET, SO_TIMESTAMP, other)  // not one it takes
                                        .add(SOL_SOCKET, SCM_TIMESTAMPNS, ts)
                                        .add(SOL_SOCKET, SO_RXQ_OVFL, drops)
                                        .add(IPPROTO_IP, IP_PKTINFO, packet)
                                        .parse();
  EXPECT_EQ(all.kernel_ns, 1'767'000'000'123'456'789);
  EXPECT_EQ(all.kernel_drops, 7);
  EXPECT_EQ(all.destination_ip, 0xEF010203u);

  const decode::DatagramFacts none = ControlData().parse();
  EXPECT_EQ(none.kernel_ns, 0);
  EXPECT_EQ(none.kernel_drops, -1);
  EXPECT_EQ(none.destination_ip, 0u);

  // A message shorter than its figure is not read.
  const decode::DatagramFacts short_ones = ControlData()
                                               .add(SOL_SOCKET, SCM_TIMESTAMPNS, ts, sizeof ts - 1)
                                               .add(SOL_SOCKET, SO_RXQ_OVFL, drops, 2)
                                               .add(IPPROTO_IP, IP_PKTINFO, packet, 4)
                                               .parse();
  EXPECT_EQ(short_ones.kernel_ns, 0);
  EXPECT_EQ(short_ones.kernel_drops, -1);
  EXPECT_EQ(short_ones.destination_ip, 0u);
}

TEST(NoteSender, AnIPv4AddressOfFullLengthIsTheSender) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40001);
  from.sin_addr.s_addr = htonl(0x0A000002);
  struct Case {
    const char* name;
    sa_family_t family;
    socklen_t length;
    bool known;
  };
  for (const Case& c :
       {Case{"ipv4", AF_INET, sizeof from, true},
        Case{"cut short", AF_INET, sizeof from - 1, false}, Case{"none", AF_INET, 0, false},
        Case{"another family", AF_UNIX, sizeof from, false}}) {
    SCOPED_TRACE(c.name);
    from.sin_family = c.family;
    decode::DatagramFacts info;
    receive::note_sender(&from, c.length, info);
    EXPECT_EQ(info.source_known, c.known);
    if (c.known) {
      EXPECT_EQ(info.source_ip, 0x0A000002u);
      EXPECT_EQ(info.source_port, 40001);
    }
  }
}

}  // namespace
}  // namespace wj::test
