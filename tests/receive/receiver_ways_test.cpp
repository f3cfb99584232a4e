// The receiver on the plug-in's proactor both ways it takes datagrams: a
// whole batch at a time (the Linux proactor's batches) and one ACE read per
// datagram (as on any other proactor). The same datagrams give the same
// deliveries either way, the size rule's first-read limit included.
#include <ace/INET_Addr.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "feed_packets.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/plugin_proactor.h"

namespace {

using wj::receive::WJ_UDP_Handler;

std::atomic<int> delivered{0};
void count_records(const ExtHqRecord*, int count, int) { delivered += count; }

// One SH summary, padded to `size` bytes with skipped records (the last one
// cut short, which ends the walk silently).
std::string summary_of_size(std::size_t size) {
  std::string d = wj::test::one_sh_summary();
  d.resize(size, '0');
  return d;
}

class ReceiverWays : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(wj::receive::plugin_proactor(), nullptr); }
  void SetUp() override { delivered = 0; }

  void pump_until(int count, int ms) {
    for (int waited = 0; delivered < count && waited < ms; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
  }

  ACE_SOCK_Dgram sender_{ACE_INET_Addr(u_short{0}, "127.0.0.1")};
};

TEST_P(ReceiverWays, DatagramsGiveTheSameDeliveriesEitherWay) {
  WJ_UDP_Handler receiver(&count_records, nullptr, wj::decode::Market::sh);
  receiver.use_batches(GetParam());
  ASSERT_EQ(receiver.open_endpoint(*wj::receive::plugin_proactor(),
                                   ACE_INET_Addr(u_short{0}, "127.0.0.1"), 8 * 1024 * 1024),
            0);
  EXPECT_EQ(receiver.takes_batches(), GetParam());
  const ACE_INET_Addr to(receiver.local_port(), "127.0.0.1");
  // The first datagram is decoded up to a packet's 4095 bytes, every later
  // one up to 4000; all of them queued before the first is taken, so that
  // a batch holds them together.
  const std::string sent[] = {summary_of_size(WJ_UDP_Handler::max_packet_size),
                              summary_of_size(WJ_UDP_Handler::next_read_size + 1),
                              summary_of_size(WJ_UDP_Handler::next_read_size)};
  for (const std::string& d : sent)
    ASSERT_EQ(sender_.send(d.data(), d.size(), to), ssize_t(d.size()));
  const std::string small = wj::test::one_sh_summary();
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(sender_.send(small.data(), small.size(), to), ssize_t(small.size()));
  pump_until(42, 2000);
  pump_until(43, 100);  // nothing more may come
  EXPECT_EQ(delivered, 42) << "the 4095-byte first, the 4000-byte third and the 40 small ones";
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Batches" : "Reads";
                         });

}  // namespace
