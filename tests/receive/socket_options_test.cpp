// The options a receiver sets on its socket: what its counters and its flight
// recorder need with each datagram, merged, and exactly that on the socket as
// the kernel reports it (getsockopt), with the receive buffer, the bind's
// address reuse and the group's IP_MULTICAST_ALL. In a network namespace of
// the test's own, for the group case.
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "private_network.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/endpoint_config.h"
#include "receive/plugin_proactor.h"
#include "stats/stats_file.h"
#include "temp_dir.h"

namespace wj {

std::ostream& operator<<(std::ostream& out, const platform::SocketNeeds& needs) {
  return out << "{receive_time " << needs.receive_time << ", drop_count " << needs.drop_count
             << ", destination " << needs.destination << "}";
}

namespace {

enum class Counters {
  off,       // no counters file
  counting,  // the market's block claimed
  held,      // another receiver of the process holds the market's block
};

struct SocketCase {
  const char* name;
  Counters counters;
  bool recorder;
  const char* group;   // "": unicast only
  int receive_buffer;  // asked for; 0: the system's default
  platform::SocketNeeds want;
};

void PrintTo(const SocketCase& c, std::ostream* out) { *out << c.name; }

constexpr platform::SocketNeeds none{};
constexpr platform::SocketNeeds time_and_drops{.receive_time = true, .drop_count = true};
constexpr platform::SocketNeeds all{.receive_time = true, .drop_count = true, .destination = true};

const std::vector<SocketCase> socket_cases = {
    {"NeitherCountersNorRecorder", Counters::off, false, "", 1 << 20, none},
    {"CountersAlone", Counters::counting, false, "", 1 << 20, time_and_drops},
    {"RecorderAlone", Counters::off, true, "", 1 << 20, all},
    {"CountersAndRecorder", Counters::counting, true, "", 1 << 20, all},
    {"CountersWhoseBlockAnotherReceiverHolds", Counters::held, false, "", 1 << 20, none},
    {"CountersWhoseBlockIsHeldWithRecorder", Counters::held, true, "", 1 << 20, all},
    {"SystemDefaultBuffer", Counters::counting, false, "", 0, time_and_drops},
    {"GroupWithCounters", Counters::counting, false, "239.1.2.3", 1 << 20, time_and_drops},
    {"GroupWithNeither", Counters::off, false, "239.1.2.3", 0, none},
};

// An integer option of `fd` as the kernel reports it; -1 when it cannot.
int option_of(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// The process's UDP socket bound to `port`; -1 when there is none.
int udp_socket_of_port(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    if (option_of(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM) return fd;
  }
  return -1;
}

// SO_RCVBUF as the kernel reports it for a plain socket that asked for
// `bytes` (0: asked for nothing): what the receiver's must report too.
int plain_receive_buffer(int bytes) {
  ACE_SOCK_Dgram plain(ACE_INET_Addr(u_short{0}));
  if (bytes > 0) plain.set_option(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  const int reported = option_of(plain.get_handle(), SOL_SOCKET, SO_RCVBUF);
  plain.close();
  return reported;
}

class ReceiverSocket : public ::testing::TestWithParam<SocketCase> {
 protected:
  static void SetUpTestSuite() {
    network_error_ = test::enter_private_network();
    dir_ = new test::TempDir;
    file_ = stats::StatsFile::open((dir_->path() / "wjudp.stats").c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "no private network namespace";
    ASSERT_NE(receive::plugin_proactor(), nullptr);
    ASSERT_NE(file_, nullptr);
    const SocketCase& c = GetParam();
    if (c.counters == Counters::held) {
      holder_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(holder_fd_, 0);
      holder_.attach(file_, decode::Market::sh);
      holder_.opened(holder_fd_, 10004, 0);
      ASSERT_TRUE(holder_.counting());
    }
    receiver_ = std::make_unique<receive::WJ_UDP_Handler>(decode::RecordSink{},
                                                          dir_->path().c_str(), decode::Market::sh);
    if (c.counters != Counters::off) receiver_->counters().attach(file_, decode::Market::sh);
    if (c.recorder) {
      receiver_->recording().enable(dir_->path().c_str(), 64);
      ASSERT_TRUE(receiver_->recording().enabled());
    }
    receive::EndpointKeys keys;
    std::snprintf(keys.group, sizeof keys.group, "%s", c.group);
    receive::EndpointConfig config;
    ASSERT_EQ(receive::parse_endpoint(decode::Market::sh, keys, config), 0);
    ASSERT_EQ(receiver_->open_endpoint(*receive::plugin_proactor(), ACE_INET_Addr(u_short{0}),
                                       c.receive_buffer, &config),
              0);
    ASSERT_EQ(receiver_->counters().counting(), c.counters == Counters::counting);
    socket_ = udp_socket_of_port(receiver_->local_port());
    ASSERT_GE(socket_, 0) << "no socket bound to the receiver's port";
  }
  void TearDown() override {
    receiver_.reset();
    if (holder_fd_ >= 0) ::close(holder_fd_);
  }

  static inline std::string network_error_;
  static inline test::TempDir* dir_ = nullptr;
  static inline stats::StatsFile* file_ = nullptr;
  stats::ReceiverCounters holder_;
  int holder_fd_ = -1;
  std::unique_ptr<receive::WJ_UDP_Handler> receiver_;
  int socket_ = -1;
};

TEST_P(ReceiverSocket, AsksForWhatItsCountersAndRecorderNeedTogether) {
  EXPECT_EQ(receiver_->socket_needs(), GetParam().want);
}

TEST_P(ReceiverSocket, HasExactlyTheOptionsItAskedForSet) {
  const SocketCase& c = GetParam();
  EXPECT_EQ(option_of(socket_, SOL_SOCKET, SO_TIMESTAMPNS), c.want.receive_time ? 1 : 0);
  EXPECT_EQ(option_of(socket_, SOL_SOCKET, SO_RXQ_OVFL), c.want.drop_count ? 1 : 0);
  EXPECT_EQ(option_of(socket_, IPPROTO_IP, IP_PKTINFO), c.want.destination ? 1 : 0);
  EXPECT_EQ(option_of(socket_, SOL_SOCKET, SO_RCVBUF), plain_receive_buffer(c.receive_buffer));
  const bool group = c.group[0] != '\0';
  // A group's port may be shared with other receivers of the machine, and
  // its socket takes only the groups it joined.
  EXPECT_EQ(option_of(socket_, SOL_SOCKET, SO_REUSEADDR), group ? 1 : 0);
  EXPECT_EQ(option_of(socket_, IPPROTO_IP, IP_MULTICAST_ALL), group ? 0 : 1);
  EXPECT_EQ(test::igmp_has("lo", c.group), group);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverSocket, ::testing::ValuesIn(socket_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wj
