// The receiver's endpoint keys on real sockets, in a network namespace of the
// test's own: the sender filter (foreign datagrams counted, never decoded,
// each new sender logged once, a bounded number of lines), a source-specific
// join, and the rejoin after silence: the tests of sender_filter.h,
// group_membership.h and market_endpoint.h, which have no test file of
// their own. The address parser on its own: endpoint_config_test.cpp.
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <string>

#include "feed_encoder.h"
#include "feed_packets.h"
#include "private_network.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/endpoint_config.h"
#include "receive/plugin_proactor.h"

namespace {

using namespace wj::feed;
using wj::decode::Market;
using wj::receive::EndpointConfig;
using wj::receive::EndpointKeys;

std::string sh_packet() { return wj::test::one_sh_summary(); }

// Gathers log text of the whole test into one string, with nothing put between records. The tests
// search it for substrings. It is a fixture member, so each test starts with an empty one.
class LogCapture : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    // Appending a null char pointer to a std::string is undefined, so a record without text is
    // skipped.
    if (record.msg_data() != nullptr) text += record.msg_data();
  }
  std::string text;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& all, const std::string& part) {
  std::size_t n = 0;
  for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

// The context must be the int handed to the RecordSink, here the fixture's delivered_. It grows by
// the size of each batch, so it counts records, not calls.
void count_records(void* context, const ExtHqRecord*, int count, int) {
  *static_cast<int*>(context) += count;
}

class MulticastReceiver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network_error_ = wj::test::enter_private_network();
    if (network_error_.empty()) {
      ASSERT_NE(wj::receive::plugin_proactor(), nullptr);
    }
  }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "no private network namespace";
    // The callback is in place before the flag turns it on. With STDERR cleared, the log goes to
    // log_ alone.
    ACE_LOG_MSG->msg_callback(&log_);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  // ACE's log object outlives the fixture, so it must let go of log_ before that member is
  // destroyed. Anything logged by receiver_'s destructor comes later and goes to stderr.
  void TearDown() override {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->msg_callback(nullptr);
  }

  // The SH receiver on a free port of every interface, with `keys`.
  void open(const EndpointKeys& keys) {
    EndpointConfig config;
    ASSERT_EQ(wj::receive::parse_endpoint(Market::sh, keys, config), 0) << log_.text;
    ASSERT_EQ(receiver_.open_endpoint(*wj::receive::plugin_proactor(), ACE_INET_Addr(u_short{0}), 0,
                                      &config),
              0)
        << log_.text;
    port_ = receiver_.local_port();
  }

  // Dispatches completions until `records` arrived or `ms` passed.
  void pump(int records, int ms = 2000) {
    for (int waited = 0; delivered_ < records && waited < ms; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
  }
  // Dispatches whatever arrives within `ms`.
  void drain(int ms = 200) { pump(1 << 30, ms); }

  static inline std::string network_error_;
  LogCapture log_;
  int delivered_ = 0;
  wj::receive::WJ_UDP_Handler receiver_{wj::decode::RecordSink{&count_records, &delivered_},
                                        nullptr, Market::sh};
  u_short port_ = 0;
};

// Text too long for a field is cut to fit and still terminated. Other keys keep their defaults;
// tests set rejoin_s themselves.
EndpointKeys keys(const char* group, const char* iface, const char* source) {
  EndpointKeys k;
  std::snprintf(k.group, sizeof k.group, "%s", group);
  std::snprintf(k.iface, sizeof k.iface, "%s", iface);
  std::snprintf(k.source, sizeof k.source, "%s", source);
  return k;
}

// Ends before the sender's address: alone it counts the lines of all senders, with an address
// appended those of one.
const std::string foreign_line = "WJ_UDP_SOURCE_SH=127.0.0.2: datagram from ";

TEST_F(MulticastReceiver, UnicastFromOtherSendersIsCountedNotDecodedAndLoggedOncePerSender) {
  open(keys("", "", "127.0.0.2"));
  using wj::test::send_from;
  for (int i = 0; i < 3; ++i) send_from("127.0.0.3", "127.0.0.1", port_, sh_packet());
  send_from("127.0.0.2", "127.0.0.1", port_, sh_packet());
  pump(1);
  drain();
  EXPECT_EQ(delivered_, 1) << "only the feed's sender is decoded";
  EXPECT_EQ(receiver_.foreign_count(), 3u);
  EXPECT_EQ(count_of(log_.text, foreign_line + "127.0.0.3 dropped"), 1u) << log_.text;

  // Many senders: one line each for the first remembered ones, then one
  // line for all the rest; every datagram counted.
  const int senders = static_cast<int>(wj::receive::SenderFilter::remembered_senders) + 5;
  for (int i = 0; i < senders; ++i) {
    const std::string from = "127.0.1." + std::to_string(10 + i);
    send_from(from, "127.0.0.1", port_, sh_packet());
    send_from(from, "127.0.0.1", port_, sh_packet());
  }
  send_from("127.0.0.2", "127.0.0.1", port_, sh_packet());
  pump(2);
  drain();
  EXPECT_EQ(delivered_, 2);
  EXPECT_EQ(receiver_.foreign_count(), 3u + 2u * senders);
  EXPECT_EQ(count_of(log_.text, foreign_line), wj::receive::SenderFilter::remembered_senders)
      << log_.text;
  EXPECT_EQ(count_of(log_.text, "datagrams from more than 16 other senders"), 1u) << log_.text;
  EXPECT_EQ(count_of(log_.text, "127.0.1.10 dropped"), 1u);
  EXPECT_EQ(count_of(log_.text, "127.0.1.30 dropped"), 0u) << "past the remembered senders";

  const wj::receive::MulticastStatus status = receiver_.multicast_status();
  EXPECT_STREQ(status.group, "");
  EXPECT_STREQ(status.source, "127.0.0.2");
  EXPECT_EQ(status.foreign, receiver_.foreign_count());
  EXPECT_EQ(status.rejoins, 0u);
}

TEST_F(MulticastReceiver, SourceSpecificJoinTakesTheGroupFromTheSourceOnly) {
  open(keys("232.1.2.3", "127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(wj::test::igmp_has("lo", "232.1.2.3")) << wj::test::igmp_groups("lo");
  using wj::test::send_from;
  // The unwanted sender goes first, so a wrongly accepted datagram would already be queued ahead
  // of the feed's.
  send_from("127.0.0.3", "232.1.2.3", port_, sh_packet(), "127.0.0.1");
  send_from("127.0.0.2", "232.1.2.3", port_, sh_packet(), "127.0.0.1");
  pump(1);
  drain();
  EXPECT_EQ(delivered_, 1);
  // The system dropped the other sender's group datagram: the receiver never saw it.
  EXPECT_EQ(receiver_.foreign_count(), 0u) << log_.text;

  // What gets past the join's filter (unicast to the port) meets the receiver's.
  send_from("127.0.0.3", "127.0.0.1", port_, sh_packet());
  drain();
  EXPECT_EQ(delivered_, 1);
  EXPECT_EQ(receiver_.foreign_count(), 1u);
  EXPECT_EQ(count_of(log_.text, foreign_line + "127.0.0.3 dropped"), 1u) << log_.text;
  EXPECT_STREQ(receiver_.multicast_status().group, "232.1.2.3");
  EXPECT_STREQ(receiver_.multicast_status().iface, "127.0.0.1");
}

TEST_F(MulticastReceiver, RejoinComesDueAfterSilenceOnlyAndIsCounted) {
  EndpointKeys k = keys("239.40.0.1", "lo", "");
  k.rejoin_s = 3;
  EndpointConfig config;
  ASSERT_EQ(wj::receive::parse_endpoint(Market::sz, k, config), 0);
  ACE_SOCK_Dgram sock(ACE_INET_Addr(u_short{0}), PF_INET, 0, 1);
  wj::receive::MarketEndpoint endpoint(Market::sz);
  endpoint.configure(config);
  using Clock = wj::receive::MarketEndpoint::Clock;
  const Clock::time_point opened = Clock::now();
  ASSERT_EQ(endpoint.open(sock.get_handle(), opened), 0) << log_.text;
  ASSERT_TRUE(endpoint.rejoins());
  EXPECT_TRUE(wj::test::igmp_has("lo", "239.40.0.1"));

  EXPECT_EQ(endpoint.rejoin_wait(opened), std::chrono::seconds(3));
  endpoint.rejoin_if_silent(sock.get_handle(), opened + std::chrono::seconds(2));
  EXPECT_EQ(endpoint.rejoin_count(), 0u) << "not silent long enough";

  const Clock::time_point due = opened + std::chrono::seconds(3);
  EXPECT_EQ(endpoint.rejoin_wait(due), Clock::duration::zero());
  endpoint.rejoin_if_silent(sock.get_handle(), due);
  EXPECT_EQ(endpoint.rejoin_count(), 1u);
  EXPECT_EQ(count_of(log_.text,
                     "WJ_UDP_GROUP_SZ=239.40.0.1: no datagram for 3 s, leaving and "
                     "joining the group again"),
            1u)
      << log_.text;
  EXPECT_TRUE(wj::test::igmp_has("lo", "239.40.0.1")) << "joined again";
  // The next one is rejoin_s later, not at once: no busy loop.
  EXPECT_EQ(endpoint.rejoin_wait(due), std::chrono::seconds(3));
  endpoint.rejoin_if_silent(sock.get_handle(), due + std::chrono::seconds(1));
  EXPECT_EQ(endpoint.rejoin_count(), 1u);
  EXPECT_EQ(endpoint.status().rejoins, 1u);
  sock.close();
}

TEST_F(MulticastReceiver, WithoutAGroupNothingIsJoinedNorRejoined) {
  EndpointKeys k = keys("", "127.0.0.1", "");
  k.rejoin_s = 3;
  EndpointConfig config;
  ASSERT_EQ(wj::receive::parse_endpoint(Market::sh, k, config), 0);
  EXPECT_EQ(count_of(log_.text,
                     "WJ_UDP_IFACE_SH=127.0.0.1: no WJ_UDP_GROUP_SH given, the "
                     "interface is not used"),
            1u)
      << log_.text;
  wj::receive::MarketEndpoint endpoint(Market::sh);
  endpoint.configure(config);
  EXPECT_FALSE(endpoint.reuse_address());
  ACE_SOCK_Dgram sock(ACE_INET_Addr(u_short{0}));
  ASSERT_EQ(endpoint.open(sock.get_handle(), wj::receive::MarketEndpoint::Clock::now()), 0);
  EXPECT_FALSE(endpoint.rejoins());
  EXPECT_EQ(endpoint.rejoin_wait(wj::receive::MarketEndpoint::Clock::now()),
            wj::receive::MarketEndpoint::Clock::duration::max());
  sock.close();
}

}  // namespace
