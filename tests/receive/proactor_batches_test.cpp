// The Linux proactor's batches (LinuxProactor::start_batches): a socket's
// datagrams handed to a DatagramSink a recvmmsg at a time, on real loopback
// sockets, dispatched through ACE_Proactor.
#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receive/datagram_sink.h"
#include "receive/linux_proactor.h"

namespace {

using wj::receive::DatagramBatch;
using wj::receive::DatagramSink;
using wj::receive::LinuxProactor;

// Keeps every datagram it is handed, and the size of each batch.
class KeepingSink : public DatagramSink {
 public:
  void take_datagrams(wj::receive::TakenDatagrams& datagrams) override {
    unsigned count = 0;
    for (; !datagrams.empty(); ++count) {
      const DatagramBatch::Datagram d = datagrams.next();
      data.emplace_back(d.bytes, d.length);
      truncated += d.truncated ? 1 : 0;
      senders.push_back(d.info.source_known ? d.info.source_port : 0);
    }
    batches.push_back(count);
  }
  void take_failed(int error) override { failures.push_back(error); }
  void batches_ended() override { ++ended; }

  std::vector<unsigned> batches;
  std::vector<std::string> data;
  std::vector<unsigned> senders;
  std::vector<int> failures;
  int truncated = 0;
  int ended = 0;
};

class ProactorBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = new LinuxProactor;
    ASSERT_TRUE(impl_->is_open());
    proactor_ = std::make_unique<ACE_Proactor>(impl_, true);
    ASSERT_EQ(sock_.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")), 0);
    int rcvbuf = 8 * 1024 * 1024;
    sock_.set_option(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(sock_.get_local_addr(at_), 0);
    ASSERT_EQ(sender_.get_local_addr(from_), 0);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(sender_.send(bytes.data(), bytes.size(), at_), static_cast<ssize_t>(bytes.size()));
  }

  // Dispatches until `sink` holds `count` datagrams, or 5 s.
  void dispatch_until(const KeepingSink& sink, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink.data.size() < count && std::chrono::steady_clock::now() < until) {
      ACE_Time_Value slice(0, 10 * 1000);
      proactor_->handle_events(slice);
    }
  }

  // Dispatches what is queued now, and what comes within `ms`.
  void dispatch_for(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      proactor_->handle_events(slice);
    }
  }

  LinuxProactor* impl_ = nullptr;
  std::unique_ptr<ACE_Proactor> proactor_;
  ACE_SOCK_Dgram sock_;
  ACE_INET_Addr at_;
  ACE_SOCK_Dgram sender_{ACE_INET_Addr(u_short{0}, "127.0.0.1")};
  ACE_INET_Addr from_;
};

std::string numbered(int i, std::size_t size) {
  std::string d = "#" + std::to_string(i) + ":";
  d.resize(size, static_cast<char>('a' + i % 26));
  return d;
}

// Datagrams queued before the start, and spells of them after, in every
// batch size from one to more than a batch holds: each is handed on once,
// whole, in order, with its sender, and no batch holds more than its slots.
TEST_F(ProactorBatches, EveryDatagramReachesTheSinkOnceWholeAndInOrder) {
  KeepingSink sink;
  std::vector<std::string> sent;
  auto offer = [&](int n, std::size_t size) {
    for (int i = 0; i < n; ++i) {
      sent.push_back(numbered(static_cast<int>(sent.size()), size));
      send(sent.back());
    }
  };
  offer(5, 1400);  // before the start: no edge brings them
  ASSERT_EQ(impl_->start_batches(sock_.get_handle(), sink), 0);
  dispatch_until(sink, sent.size());
  EXPECT_EQ(sink.batches.front(), 5u) << "the datagrams queued before the start, in one batch";
  for (const int spell : {1, 16, 17, 40, 3}) {
    offer(spell, spell % 2 == 0 ? 4000 : 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dispatch_until(sink, sent.size());
  }
  dispatch_for(50);
  EXPECT_EQ(sink.data, sent);
  EXPECT_EQ(sink.truncated, 0);
  for (const unsigned port : sink.senders) ASSERT_EQ(port, from_.get_port_number());
  for (const unsigned n : sink.batches) EXPECT_LE(n, DatagramBatch::slots);
  EXPECT_TRUE(sink.failures.empty());
  EXPECT_EQ(sink.ended, 0);
  EXPECT_EQ(impl_->cancel_aio(sock_.get_handle()), 0);
  dispatch_for(20);
  EXPECT_EQ(sink.ended, 1);
}

// A busy socket's batches leave room for another socket's: the quiet one is
// served within a few batches of the busy one, not after all of them.
TEST_F(ProactorBatches, BusySocketDoesNotStarveAQuietOne) {
  ACE_SOCK_Dgram quiet;
  ACE_INET_Addr at_quiet;
  ASSERT_EQ(quiet.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")), 0);
  ASSERT_EQ(quiet.get_local_addr(at_quiet), 0);
  for (int i = 0; i < 1000; ++i) send(numbered(i, 100));
  const std::string q = "#quiet";
  ASSERT_EQ(sender_.send(q.data(), q.size(), at_quiet), static_cast<ssize_t>(q.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  KeepingSink busy_sink, quiet_sink;
  ASSERT_EQ(impl_->start_batches(sock_.get_handle(), busy_sink), 0);
  ASSERT_EQ(impl_->start_batches(quiet.get_handle(), quiet_sink), 0);
  for (int i = 0; i < 200 && quiet_sink.data.empty(); ++i) {
    ACE_Time_Value wait(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  ASSERT_EQ(quiet_sink.data.size(), 1u);
  EXPECT_LE(busy_sink.data.size(), 4 * DatagramBatch::slots)
      << "the quiet socket waited behind " << busy_sink.batches.size() << " batches";
  dispatch_until(busy_sink, 1000);
  EXPECT_EQ(busy_sink.data.size(), 1000u);
  EXPECT_EQ(impl_->cancel_aio(quiet.get_handle()), 0);
  EXPECT_EQ(impl_->cancel_aio(sock_.get_handle()), 0);
  dispatch_for(20);
  EXPECT_EQ(quiet_sink.ended, 1);
  EXPECT_EQ(busy_sink.ended, 1);
}

// Cancelling ends the batches once: datagrams not yet taken reach no sink,
// the handle takes a read or a new sink again afterwards, and while a sink
// has it, neither a read nor a second sink.
TEST_F(ProactorBatches, CancelEndsTheBatchesOnceAndFreesTheHandle) {
  KeepingSink sink, second;
  for (int i = 0; i < 3; ++i) send(numbered(i, 100));
  ASSERT_EQ(impl_->start_batches(sock_.get_handle(), sink), 0);
  EXPECT_EQ(impl_->start_batches(sock_.get_handle(), second), -1);
  EXPECT_EQ(errno, EBUSY);
  ACE_Handler handler;
  ACE_Asynch_Read_Dgram reader;
  ASSERT_EQ(reader.open(handler, sock_.get_handle(), nullptr, proactor_.get()), 0);
  auto* block = new ACE_Message_Block(4096);
  size_t bytes = 0;
  EXPECT_EQ(reader.recv(block, bytes, 0, PF_INET, nullptr, 0, 0), -1) << "a read beside the sink";
  EXPECT_EQ(errno, EBUSY);
  block->release();

  EXPECT_EQ(impl_->cancel_aio(sock_.get_handle()), 0);
  EXPECT_EQ(impl_->cancel_aio(sock_.get_handle()), 1) << "nothing left to cancel";
  dispatch_for(30);
  EXPECT_EQ(sink.ended, 1);
  EXPECT_TRUE(sink.data.empty()) << "taken after the cancel";

  // The three wait in the socket still: the new sink takes them.
  ASSERT_EQ(impl_->start_batches(sock_.get_handle(), second), 0);
  dispatch_until(second, 3);
  EXPECT_EQ(second.data.size(), 3u);
  EXPECT_TRUE(sink.data.empty());
  EXPECT_EQ(impl_->cancel_aio(sock_.get_handle()), 0);
  dispatch_for(20);
  EXPECT_EQ(second.ended, 1);
  EXPECT_EQ(sink.ended, 1);
}

TEST_F(ProactorBatches, ClosedProactorRefusesASink) {
  KeepingSink sink;
  impl_->close();
  EXPECT_EQ(impl_->start_batches(sock_.get_handle(), sink), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
