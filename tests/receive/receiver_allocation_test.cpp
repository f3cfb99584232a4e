// Allocation failures in the receive path, injected through this program's
// own operator new (which every allocation of the core, of ACE's message
// blocks and of the standard containers goes through): nothing throws out of
// the Proactor or the receiver, a read that cannot be issued is logged once
// through ACE, and the receiver hears the market again once memory is back.
// The plug-in's Proactor (plugin_proactor.h) has no test file of its own:
// it runs here and in multicast_receiver_test.cpp.
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <ace/POSIX_Asynch_IO.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "failing_allocations.h"
#include "feed_encoder.h"
#include "feed_packets.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/plugin_proactor.h"

namespace {

using namespace wj::feed;
using wj::decode::Market;
using wj::test::FailingAllocations;

std::atomic<int> delivered{0};
// Allocates nothing: it runs while allocations fail.
void count_records(const ExtHqRecord*, int count, int) { delivered += count; }

std::string sh_packet() { return wj::test::one_sh_summary(); }

// ACE's log lines, kept in a fixed buffer: the lines come while allocations
// fail.
class LogCapture : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    const char* text = record.msg_data();
    if (text == nullptr) return;
    while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
    text_[used_] = '\0';
  }
  std::string text() const { return std::string(text_, used_); }

 private:
  char text_[8192] = {};
  std::size_t used_ = 0;
};

class ReceiverAllocation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(wj::receive::plugin_proactor(), nullptr); }

  void SetUp() override {
    ACE_LOG_MSG->msg_callback(&log_);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    delivered = 0;
    refused_before_ = FailingAllocations::refused();
  }
  void TearDown() override {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->msg_callback(nullptr);
  }

  void send(u_short port, const std::string& bytes) {
    ASSERT_EQ(sender_.send(bytes.data(), bytes.size(), ACE_INET_Addr(port, "127.0.0.1")),
              static_cast<ssize_t>(bytes.size()));
  }

  // Dispatches completions for up to `ms` or until `count` records arrived.
  void pump_until(int count, int ms = 2000) {
    for (int waited = 0; delivered < count && waited < ms; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
  }

  std::size_t count_in_log(const std::string& text) const {
    const std::string all = log_.text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  long refused() const { return FailingAllocations::refused() - refused_before_; }

  long refused_before_ = 0;
  LogCapture log_;
  ACE_SOCK_Dgram sender_{ACE_INET_Addr(u_short{0}, "127.0.0.1")};
};

TEST_F(ReceiverAllocation, NextReadThatCannotBeIssuedIsLoggedOnceAndRetriedUntilMemoryIsBack) {
  wj::receive::WJ_UDP_Handler receiver(&count_records, nullptr, wj::decode::Market::sh);
  // One read per datagram (batches need no memory per datagram), and every
  // read needs a new block, as when the completed read's block cannot be
  // used again.
  receiver.use_batches(false);
  receiver.read_blocks().keep_spare(false);
  ASSERT_EQ(receiver.open_endpoint(*wj::receive::plugin_proactor(),
                                   ACE_INET_Addr(u_short{0}, "127.0.0.1"), 0),
            0);
  const u_short port = receiver.local_port();

  send(port, sh_packet());
  {
    // The completion is decoded and delivered; the next read's block cannot
    // be had. (ACE's logging needs a few KiB of its own.)
    FailingAllocations no_read_block(wj::receive::WJ_UDP_Handler::read_block_size);
    for (int waited = 0; delivered < 1 && waited < 2000; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
    receiver.retry_read();
    receiver.retry_read();
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_GT(refused(), 0);
  EXPECT_TRUE(receiver.needs_read());
  EXPECT_EQ(count_in_log("ACE_Asynch_Read_Dgram::recv: Cannot allocate memory"), 1u) << log_.text();

  // Datagrams wait in the socket meanwhile; memory is back, the read issued.
  send(port, sh_packet());
  receiver.retry_read();
  EXPECT_FALSE(receiver.needs_read());
  pump_until(2);
  EXPECT_EQ(delivered, 2);

  // A later spell of failures is logged again, once.
  send(port, sh_packet());
  {
    FailingAllocations no_read_block(wj::receive::WJ_UDP_Handler::read_block_size);
    for (int waited = 0; delivered < 3 && waited < 2000; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
  }
  EXPECT_EQ(count_in_log("ACE_Asynch_Read_Dgram::recv: Cannot allocate memory"), 2u) << log_.text();
  receiver.retry_read();
  send(port, sh_packet());
  pump_until(4);
  EXPECT_EQ(delivered, 4);
}

// Once its first datagram has come, a receiver allocates nothing per
// datagram, and hears every datagram while no memory at all is to be had:
// taking batches, and reading one datagram at a time, where a completed
// read's block and result serve the next read.
class ReceiverAllocationByWay : public ReceiverAllocation,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverAllocationByWay, NothingIsAllocatedPerDatagram) {
  wj::receive::WJ_UDP_Handler receiver(&count_records, nullptr, wj::decode::Market::sh);
  receiver.use_batches(GetParam());
  ASSERT_EQ(receiver.open_endpoint(*wj::receive::plugin_proactor(),
                                   ACE_INET_Addr(u_short{0}, "127.0.0.1"), 0),
            0);
  const u_short port = receiver.local_port();
  send(port, sh_packet());
  pump_until(1);
  // They wait in the socket until the event loop, allocating nothing, takes
  // them.
  for (int i = 0; i < 20; ++i) send(port, sh_packet());
  {
    FailingAllocations none_to_be_had;
    pump_until(21);
  }
  EXPECT_EQ(delivered, 21);
  EXPECT_EQ(refused(), 0);
  EXPECT_FALSE(receiver.needs_read());
  EXPECT_EQ(receiver.takes_batches(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverAllocationByWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Batches" : "Reads";
                         });

// The handle's batch memory (its slots' blocks of 64 KiB, or else a buffer
// of 1 MiB) cannot be had: reads go on one datagram at a time, straight
// into their blocks. The receiver's one read block is had before.
TEST_F(ReceiverAllocation, WithoutTheBatchBufferDatagramsAreStillReceived) {
  wj::receive::WJ_UDP_Handler receiver(&count_records, nullptr, wj::decode::Market::sh);
  receiver.read_blocks().give_back(receiver.read_blocks().take());
  {
    FailingAllocations nothing_large(wj::receive::WJ_UDP_Handler::read_block_size);
    ASSERT_EQ(receiver.open_endpoint(*wj::receive::plugin_proactor(),
                                     ACE_INET_Addr(u_short{0}, "127.0.0.1"), 0),
              0);
    EXPECT_FALSE(receiver.takes_batches()) << "no memory for a batch: reads serve";
    const u_short port = receiver.local_port();
    for (int i = 0; i < 3; ++i) send(port, sh_packet());
    for (int waited = 0; delivered < 3 && waited < 2000; waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      wj::receive::plugin_proactor()->handle_events(slice);
    }
  }
  EXPECT_GT(refused(), 0) << "the batch buffer was never asked for";
  EXPECT_EQ(delivered, 3);
  EXPECT_FALSE(receiver.needs_read());
}

// The proactor's own bookkeeping for a new handle cannot be allocated: the
// read fails with ENOMEM instead of throwing, and the caller keeps its block.
TEST_F(ReceiverAllocation, ReadOnANewHandleFailsWithEnomemInsteadOfThrowing) {
  ACE_SOCK_Dgram sock(ACE_INET_Addr(u_short{0}, "127.0.0.1"));
  ACE_Asynch_Read_Dgram reader;
  ACE_Handler handler;
  ASSERT_EQ(reader.open(handler, sock.get_handle(), nullptr, wj::receive::plugin_proactor()), 0);
  auto* block = new ACE_Message_Block(4096);
  size_t bytes = 0;
  ssize_t started = 0;
  int error = 0;
  {
    FailingAllocations none_to_be_had;
    started = reader.recv(block, bytes, 0, PF_INET, nullptr, 0, 0);
    error = errno;
  }
  EXPECT_EQ(started, -1);
  EXPECT_EQ(error, ENOMEM);
  block->release();
}

}  // namespace
