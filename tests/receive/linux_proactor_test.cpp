// The readiness proactor under ACE's own interfaces: ACE_Asynch_Read_Dgram
// reads on real loopback sockets, completions through ACE_Proactor. Its
// parts without a test file of their own are tested here: the results that
// carry the kernel's figures (informed_read_result.h), the batch slots that
// change hands with reads (batch_slot_blocks.h) and its queues
// (nothrow_ring.h; run short of memory in receiver_allocation_test.cpp).
#include "receive/linux_proactor.h"

#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Malloc_Allocator.h>
#include <ace/Message_Block.h>
#include <ace/POSIX_Asynch_IO.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fenced_timer_queue.h"
#include "receive/informed_read_result.h"

namespace {

using wj::receive::LinuxProactor;

// Counts live data blocks, so a test can show every read's block was freed.
class CountingAllocator : public ACE_New_Allocator {
 public:
  void* malloc(size_t n) override {
    ++live;
    return ACE_New_Allocator::malloc(n);
  }
  void free(void* p) override {
    if (p != nullptr) --live;
    ACE_New_Allocator::free(p);
  }
  std::atomic<int> live{0};
};

struct Completion {
  bool success;
  size_t bytes;
  unsigned long error;
  std::string data;
  const void* act;
  ACE_INET_Addr from;              // the result's remote address
  wj::decode::DatagramFacts info;  // what came with the result
};

// A receiver: records every completion, releases the block and, if asked,
// issues the next read.
class RecordingHandler : public ACE_Handler {
 public:
  RecordingHandler(ACE_Proactor& proactor, CountingAllocator& allocator, size_t block_size)
      : ACE_Handler(&proactor), allocator_(allocator), block_size_(block_size) {}

  int open(ACE_HANDLE handle) { return reader.open(*this, handle, nullptr, proactor()); }

  // Returns what recv returned; `immediate_bytes` gets the count it reported.
  int issue(size_t* immediate_bytes = nullptr) {
    auto* block = new ACE_Message_Block(block_size_, ACE_Message_Block::MB_DATA, nullptr, nullptr,
                                        &allocator_);
    size_t bytes = 0;
    const int r = static_cast<int>(reader.recv(block, bytes, 0, PF_INET, "token", 0, 0));
    if (r == -1) block->release();
    if (immediate_bytes != nullptr) *immediate_bytes = bytes;
    return r;
  }

  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override {
    ACE_Message_Block* block = result.message_block();
    ACE_INET_Addr from;
    if (result.remote_address(from) != 0) from = ACE_INET_Addr();
    completions.push_back({result.success() != 0, result.bytes_transferred(), result.error(),
                           std::string(block->rd_ptr(), block->length()), result.act(), from,
                           wj::receive::datagram_facts_of(result)});
    block->release();
    if (rearm) issue();
  }

  void handle_time_out(const ACE_Time_Value&, const void*) override { ++timeouts; }

  ACE_Asynch_Read_Dgram reader;
  std::vector<Completion> completions;
  std::atomic<int> timeouts{0};
  bool rearm = false;

 private:
  CountingAllocator& allocator_;
  size_t block_size_;
};

class LinuxProactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = new LinuxProactor;
    ASSERT_TRUE(impl_->is_open());
    proactor_ = std::make_unique<ACE_Proactor>(impl_, true);
  }

  // A socket bound to an ephemeral loopback port.
  void bind(ACE_SOCK_Dgram& sock, ACE_INET_Addr& where) {
    ASSERT_EQ(sock.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")), 0);
    int rcvbuf = 8 * 1024 * 1024;
    sock.set_option(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(sock.get_local_addr(where), 0);
  }

  void send(const ACE_INET_Addr& to, const std::string& bytes) {
    ASSERT_EQ(sender_.send(bytes.data(), bytes.size(), to), static_cast<ssize_t>(bytes.size()));
  }

  // Ends a test's reads on `sock`: `handler` issues no more, the reads still
  // pending are cancelled, every completion left is dispatched and the
  // socket closed, so that TearDown finds each read's block released.
  // Returns the completions dispatched here.
  template <class Handler>
  int finish(Handler& handler, ACE_SOCK_Dgram& sock) {
    handler.rearm = false;
    EXPECT_NE(impl_->cancel_aio(sock.get_handle()), -1);
    int dispatched = 0;
    for (ACE_Time_Value none(0); proactor_->handle_events(none) == 1; none = ACE_Time_Value(0))
      ++dispatched;
    sock.close();
    return dispatched;
  }

  void TearDown() override {
    proactor_.reset();
    EXPECT_EQ(allocator_.live, 0) << "read blocks not released";
  }

  CountingAllocator allocator_;
  LinuxProactor* impl_ = nullptr;
  std::unique_ptr<ACE_Proactor> proactor_;
  ACE_SOCK_Dgram sender_{ACE_INET_Addr(u_short{0}, "127.0.0.1")};
};

ACE_Time_Value seconds(int s) { return ACE_Time_Value(s); }

TEST_F(LinuxProactorTest, ReadIssuedBeforeTheDatagramCompletesWhenItArrives) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);

  ASSERT_EQ(handler.issue(), 0) << "nothing queued yet: the read is pending";
  ACE_Time_Value none(0);
  EXPECT_EQ(proactor_->handle_events(none), 0);
  EXPECT_TRUE(handler.completions.empty());

  send(where, "#later");
  ACE_Time_Value wait = seconds(5);
  ASSERT_EQ(proactor_->handle_events(wait), 1);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_TRUE(handler.completions[0].success);
  EXPECT_EQ(handler.completions[0].bytes, 6u);
  EXPECT_EQ(handler.completions[0].data, "#later");
  EXPECT_STREQ(static_cast<const char*>(handler.completions[0].act), "token");
  finish(handler, sock);
}

// The socket was seen dry by the last read's batch; the next datagram comes
// while no read is pending, and the read issued after it must still get it.
TEST_F(LinuxProactorTest, DatagramArrivingWhileNoReadIsPendingReachesTheNextRead) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  send(where, "#first");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(handler.issue(), 1) << "the batch that took it found the socket dry";

  send(where, "#second");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ACE_Time_Value none(0);
  ASSERT_EQ(proactor_->handle_events(none), 1);
  ASSERT_EQ(handler.completions.size(), 1u);

  // Completing at once or on the arrival's readiness are both sound.
  ASSERT_NE(handler.issue(), -1);
  ACE_Time_Value wait = seconds(5);
  ASSERT_EQ(proactor_->handle_events(wait), 1) << "the datagram that came meanwhile";
  ASSERT_EQ(handler.completions.size(), 2u);
  EXPECT_EQ(handler.completions[1].data, "#second");
  finish(handler, sock);
}

// A feed that comes in spells of 1 to 40 datagrams, each spell sent while the
// receiver waits with its read pending: every spell ends the socket's
// queue, some in the middle of a batch, some at its end, some across two.
TEST_F(LinuxProactorTest, FeedInSpellsLosesNothingAtAnyBatchBoundary) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  handler.rearm = true;
  ASSERT_EQ(handler.issue(), 0);

  int sent = 0;
  for (int spell = 1; spell <= 40; ++spell) {
    for (int i = 0; i < spell; ++i) send(where, "#" + std::to_string(sent++));
    // Every other spell is left to land whole before the receiver looks.
    if (spell % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (handler.completions.size() < static_cast<size_t>(sent)) {
      ACE_Time_Value wait = seconds(5);
      ASSERT_EQ(proactor_->handle_events(wait), 1)
          << "spell " << spell << ": " << handler.completions.size() << " of " << sent;
    }
    ACE_Time_Value none(0);
    EXPECT_EQ(proactor_->handle_events(none), 0) << "nothing beyond what was sent";
  }
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(handler.completions[i].success) << i;
    ASSERT_EQ(handler.completions[i].data, "#" + std::to_string(i));
  }
  EXPECT_EQ(finish(handler, sock), 1) << "the read issued from the last completion";
}

// Cancelling makes the proactor forget a socket: one that gets the same
// descriptor number afterwards is watched anew.
TEST_F(LinuxProactorTest, SocketOpenedAfterACancelledOneIsWatchedAnew) {
  ACE_SOCK_Dgram first;
  ACE_INET_Addr at_first;
  bind(first, at_first);
  const ACE_HANDLE number = first.get_handle();
  {
    RecordingHandler handler(*proactor_, allocator_, 4000);
    ASSERT_EQ(handler.open(first.get_handle()), 0);
    ASSERT_EQ(handler.issue(), 0);
    ASSERT_EQ(handler.reader.cancel(), 0);
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  first.close();

  ACE_SOCK_Dgram second;
  ACE_INET_Addr at_second;
  bind(second, at_second);
  EXPECT_EQ(second.get_handle(), number) << "the system gives out the lowest free number";
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(second.get_handle()), 0);
  ASSERT_EQ(handler.issue(), 0);
  send(at_second, "#second-socket");
  ACE_Time_Value wait = seconds(5);
  ASSERT_EQ(proactor_->handle_events(wait), 1);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0].data, "#second-socket");
  finish(handler, second);
}

TEST_F(LinuxProactorTest, ReadIssuedWhileADatagramIsQueuedCompletesAtOnce) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  send(where, "#queued-datagram");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  size_t bytes = 0;
  ASSERT_EQ(handler.issue(&bytes), 1) << "data was there: immediate completion";
  EXPECT_EQ(bytes, 16u);
  EXPECT_TRUE(handler.completions.empty()) << "the completion still goes through the proactor";

  ACE_Time_Value none(0);
  ASSERT_EQ(proactor_->handle_events(none), 1);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0].data, "#queued-datagram");
  finish(handler, sock);
}

TEST_F(LinuxProactorTest, EachCompletionCarriesItsDatagramsSender) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  ACE_SOCK_Dgram other{ACE_INET_Addr(u_short{0}, "127.0.0.1")};
  ACE_INET_Addr sender_addr, other_addr;
  ASSERT_EQ(sender_.get_local_addr(sender_addr), 0);
  ASSERT_EQ(other.get_local_addr(other_addr), 0);

  // Taken from the socket together (one batch), then one by one.
  send(where, "#one");
  ASSERT_EQ(other.send("#two", 4, where), 4);
  send(where, "#three");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handler.rearm = true;
  ASSERT_EQ(handler.issue(), 1);
  for (int i = 0; i < 3; ++i) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  ASSERT_EQ(other.send("#four", 5, where), 5);
  ACE_Time_Value wait = seconds(5);
  ASSERT_EQ(proactor_->handle_events(wait), 1);
  handler.rearm = false;

  ASSERT_EQ(handler.completions.size(), 4u);
  const ACE_INET_Addr* expected[] = {&sender_addr, &other_addr, &sender_addr, &other_addr};
  for (std::size_t i = 0; i < 4; ++i) {
    const Completion& c = handler.completions[i];
    SCOPED_TRACE(c.data);
    EXPECT_EQ(c.from.get_ip_address(), INADDR_LOOPBACK);
    EXPECT_EQ(c.from.get_port_number(), expected[i]->get_port_number());
    // The same sender comes with the result's facts, converted once.
    EXPECT_TRUE(c.info.source_known);
    EXPECT_EQ(c.info.source_ip, INADDR_LOOPBACK);
    EXPECT_EQ(c.info.source_port, expected[i]->get_port_number());
    // The socket asked for nothing more.
    EXPECT_EQ(c.info.kernel_ns, 0);
    EXPECT_EQ(c.info.kernel_drops, -1);
    EXPECT_EQ(c.info.destination_ip, 0u);
  }
  finish(handler, sock);
}

// A socket that asked for the kernel's figures gets them with each result,
// whether its datagram was taken in a batch or read at once.
TEST_F(LinuxProactorTest, EachCompletionCarriesTheKernelsFiguresItsSocketAskedFor) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  const int on = 1;
  ASSERT_EQ(sock.set_option(SOL_SOCKET, SO_TIMESTAMPNS, const_cast<int*>(&on), sizeof on), 0);
  ASSERT_EQ(sock.set_option(SOL_SOCKET, SO_RXQ_OVFL, const_cast<int*>(&on), sizeof on), 0);
  ASSERT_EQ(sock.set_option(IPPROTO_IP, IP_PKTINFO, const_cast<int*>(&on), sizeof on), 0);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);

  const auto before = std::chrono::system_clock::now();
  send(where, "#one");
  send(where, "#two");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handler.rearm = true;
  ASSERT_EQ(handler.issue(), 1);
  for (int i = 0; i < 2; ++i) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  handler.rearm = false;
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(handler.completions.size(), 2u);
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  for (const Completion& c : handler.completions) {
    SCOPED_TRACE(c.data);
    EXPECT_GE(c.info.kernel_ns, ns(before) - 1'000'000);
    EXPECT_LE(c.info.kernel_ns, ns(after) + 1'000'000);
    // The kernel adds a drop count only once the socket has dropped one.
    EXPECT_EQ(c.info.destination_ip, INADDR_LOOPBACK);
  }
  EXPECT_LE(handler.completions[0].info.kernel_ns, handler.completions[1].info.kernel_ns);
  finish(handler, sock);
}

TEST_F(LinuxProactorTest, DatagramLongerThanTheBlockCompletesAsAFailedRead) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 100);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  handler.rearm = true;
  ASSERT_EQ(handler.issue(), 0);

  send(where, std::string(101, 'x'));
  send(where, std::string(100, 'y'));
  for (int i = 0; i < 2; ++i) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  ASSERT_EQ(handler.completions.size(), 2u);
  EXPECT_FALSE(handler.completions[0].success) << "a cut datagram is no datagram";
  EXPECT_EQ(handler.completions[0].error, static_cast<unsigned long>(EMSGSIZE));
  EXPECT_TRUE(handler.completions[1].success) << "the datagram after it is whole";
  EXPECT_EQ(handler.completions[1].data, std::string(100, 'y'));
  EXPECT_EQ(finish(handler, sock), 1) << "the read issued from the last completion";
}

TEST_F(LinuxProactorTest, ThousandsOfDatagramsInARowAllCompleteInOrder) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  handler.rearm = true;
  ASSERT_EQ(handler.issue(), 0);

  // The sender stays at most a window ahead of the receiver, so that the
  // socket's default buffer holds what is in flight however slowly a loaded
  // or sanitized build dispatches: the test is about order and release, not
  // about the kernel's drops.
  constexpr int count = 5000;
  constexpr int window = 64;
  std::atomic<int> received{0};
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      while (i - received.load() >= window) std::this_thread::yield();
      send(where, "#" + std::to_string(i) + std::string(1000, 'z'));
    }
  });
  while (handler.completions.size() < static_cast<size_t>(count)) {
    ACE_Time_Value wait = seconds(5);
    if (proactor_->handle_events(wait) != 1) break;
    received.store(static_cast<int>(handler.completions.size()));
  }
  received.store(count);  // a receiver that stalled must not hold the sender
  sender.join();
  ASSERT_EQ(handler.completions.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(handler.completions[i].success);
    ASSERT_EQ(handler.completions[i].data, "#" + std::to_string(i) + std::string(1000, 'z'));
  }
  EXPECT_EQ(allocator_.live, 1) << "only the read now outstanding holds a block";

  ASSERT_EQ(finish(handler, sock), 1);
  EXPECT_FALSE(handler.completions.back().success);
  EXPECT_EQ(handler.completions.back().error, static_cast<unsigned long>(ECANCELED));
}

TEST_F(LinuxProactorTest, EachCallDispatchesOneCompletion) {
  ACE_SOCK_Dgram a, b;
  ACE_INET_Addr at_a, at_b;
  bind(a, at_a);
  bind(b, at_b);
  RecordingHandler ha(*proactor_, allocator_, 4000), hb(*proactor_, allocator_, 4000);
  ASSERT_EQ(ha.open(a.get_handle()), 0);
  ASSERT_EQ(hb.open(b.get_handle()), 0);
  send(at_a, "#a");
  send(at_b, "#b");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ha.issue(), 1);
  ASSERT_EQ(hb.issue(), 1);

  ACE_Time_Value none(0);
  ASSERT_EQ(proactor_->handle_events(none), 1);
  EXPECT_EQ(ha.completions.size() + hb.completions.size(), 1u);
  ASSERT_EQ(proactor_->handle_events(none), 1);
  EXPECT_EQ(ha.completions.size() + hb.completions.size(), 2u);
  EXPECT_EQ(proactor_->handle_events(none), 0);
  finish(ha, a);
  finish(hb, b);
}

TEST_F(LinuxProactorTest, BusySocketDoesNotStarveAnIdleOne) {
  ACE_SOCK_Dgram busy, quiet;
  ACE_INET_Addr at_busy, at_quiet;
  bind(busy, at_busy);
  bind(quiet, at_quiet);
  RecordingHandler hb(*proactor_, allocator_, 4000), hq(*proactor_, allocator_, 4000);
  ASSERT_EQ(hb.open(busy.get_handle()), 0);
  ASSERT_EQ(hq.open(quiet.get_handle()), 0);
  ASSERT_EQ(hq.issue(), 0);  // waits on epoll
  for (int i = 0; i < 200; ++i) send(at_busy, "#busy");
  send(at_quiet, "#quiet");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hb.rearm = true;
  ASSERT_EQ(hb.issue(), 1);  // every re-arm of the busy socket completes at once

  int dispatched = 0;
  while (hq.completions.empty() && dispatched < 100) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
    ++dispatched;
  }
  ASSERT_EQ(hq.completions.size(), 1u) << "the quiet socket waited behind " << dispatched;
  EXPECT_LT(dispatched, 40);
  finish(hb, busy);
  finish(hq, quiet);
}

TEST_F(LinuxProactorTest, BlockingCallWaitsForACompletionIssuedFromAnotherThread) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);

  std::atomic<int> result{-2};
  std::thread loop([&] { result = proactor_->handle_events(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result, -2) << "nothing to dispatch yet: still blocked";

  // The datagram is already queued when the read is issued, so the read
  // completes inside recv on this thread; the loop thread must be woken.
  send(where, "#wake");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(handler.issue(), 1);
  loop.join();
  EXPECT_EQ(result, 1);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0].data, "#wake");
  finish(handler, sock);
}

TEST_F(LinuxProactorTest, TimersAndPostedCompletionsAreDispatched) {
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_NE(proactor_->schedule_timer(handler, nullptr, ACE_Time_Value(0, 10000)), -1);
  ASSERT_EQ(proactor_->handle_events(), 1)
      << "the timer's completion is posted from ACE's timer thread";
  EXPECT_EQ(handler.timeouts, 1);

  // A completion posted from another thread wakes a thread blocked in
  // handle_events.
  std::atomic<int> result{-2};
  std::thread loop([&] { result = proactor_->handle_events(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto* posted = dynamic_cast<ACE_POSIX_Asynch_Result*>(
      impl_->create_asynch_timer(handler.proxy(), nullptr, ACE_Time_Value::zero));
  ASSERT_NE(posted, nullptr);
  ASSERT_EQ(impl_->post_completion(posted), 0);
  loop.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(handler.timeouts, 2);
}

// A result whose deletion shows.
class TracedResult : public ACE_POSIX_Asynch_Result {
 public:
  TracedResult(const ACE_Handler::Proxy_Ptr& proxy, bool& deleted)
      : ACE_POSIX_Asynch_Result(proxy, nullptr, ACE_INVALID_HANDLE, 0, 0, 0, 0),
        deleted_(deleted) {}
  ~TracedResult() override { deleted_ = true; }
  void complete(size_t, int, const void*, u_long) override {}

 private:
  bool& deleted_;
};

// At exit ACE closes the implementation before it stops its timer thread,
// whose upcall deletes a timer result that could not be posted: the result
// must still be the caller's then, or it is deleted twice.
TEST_F(LinuxProactorTest, APostThatFailsLeavesTheResultWithTheCaller) {
  // A closed implementation behind a Proactor whose timer thread still runs,
  // on a queue whose expiries can be waited out.
  wj::platform::FencedTimerQueue queue;
  auto* closed = new LinuxProactor;
  ACE_Proactor proactor(closed, true, &queue);
  ASSERT_EQ(closed->close(), 0);

  RecordingHandler handler(proactor, allocator_, 4000);
  bool deleted = false;
  auto* result = new TracedResult(handler.proxy(), deleted);
  errno = 0;
  EXPECT_EQ(closed->post_completion(result), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(deleted);
  delete result;
  EXPECT_TRUE(deleted);

  // A timer expiring now: ACE's upcall fails to post it and deletes it, once.
  ASSERT_NE(proactor.schedule_timer(handler, nullptr, ACE_Time_Value::zero), -1);
  const auto expired = [&] {
    queue.mutex().acquire();
    const bool empty = queue.is_empty();
    queue.mutex().release();
    return empty;
  };
  for (int waited = 0; !expired() && waited < 5000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(expired()) << "the timer did not expire";
  ASSERT_TRUE(queue.wait_out_expiry(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(handler.timeouts, 0);
}

TEST_F(LinuxProactorTest, CancelCompletesThePendingReadAsCancelled) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  EXPECT_EQ(handler.reader.cancel(), 1) << "nothing pending yet";
  ASSERT_EQ(handler.issue(), 0);
  EXPECT_EQ(handler.reader.cancel(), 0);

  ACE_Time_Value wait = seconds(5);
  ASSERT_EQ(proactor_->handle_events(wait), 1);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_FALSE(handler.completions[0].success);
  EXPECT_EQ(handler.completions[0].error, static_cast<unsigned long>(ECANCELED));

  send(where, "#after-cancel");
  ACE_Time_Value brief(0, 100000);
  EXPECT_EQ(proactor_->handle_events(brief), 0) << "a cancelled read reads nothing";
  finish(handler, sock);
}

TEST_F(LinuxProactorTest, QueuedDatagramsServeLaterReadsAtOnceUntilCancelled) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  for (int i = 0; i < 40; ++i) send(where, "#" + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // More than one batch is taken from the socket; each read gets the next.
  for (int i = 0; i < 20; ++i) {
    size_t bytes = 0;
    ASSERT_EQ(handler.issue(&bytes), 1) << i;
    EXPECT_EQ(bytes, ("#" + std::to_string(i)).size());
    ACE_Time_Value none(0);
    ASSERT_EQ(proactor_->handle_events(none), 1);
    ASSERT_EQ(handler.completions.back().data, "#" + std::to_string(i));
  }
  // Reads take 16 datagrams at a time: #16 to #31 were taken with the 17th
  // read. Cancelling drops those not yet read (#20 to #31); the next read
  // gets the first datagram still in the socket.
  EXPECT_EQ(handler.reader.cancel(), 1) << "no read was pending";
  ASSERT_EQ(handler.issue(), 1);
  ACE_Time_Value none(0);
  ASSERT_EQ(proactor_->handle_events(none), 1);
  EXPECT_EQ(handler.completions.back().data, "#32");
  finish(handler, sock);
}

// Reads of every kind of block, each issued from the last one's completion,
// served from full batches: a plain block of the slots' size takes its
// datagram's slot in exchange for its own memory, any other block gets a
// copy in the memory it came with; either way every datagram arrives whole
// and in order, and the caller's own memory is never swapped away.
TEST_F(LinuxProactorTest, DatagramsOfFullBatchesReachEveryKindOfBlockWholeAndInOrder) {
  enum class Kind { plain, counted, callers_memory };
  struct Case {
    const char* name;
    Kind kind;
    bool memory_may_change;
  };
  const Case cases[] = {
      {"plain ACE_Message_Block of 64 KiB", Kind::plain, true},
      {"another allocator's block", Kind::counted, false},
      {"the caller's own memory", Kind::callers_memory, false},
  };
  constexpr std::size_t block_size = 65536;
  constexpr int count = 50;  // three full batches and a short one
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_SOCK_Dgram sock;
    ACE_INET_Addr where;
    bind(sock, where);
    std::vector<char> callers_memory(block_size);

    struct Handler : ACE_Handler {
      Handler(ACE_Proactor& proactor, Kind kind, CountingAllocator& allocator, char* memory)
          : ACE_Handler(&proactor), kind_(kind), allocator_(allocator), memory_(memory) {}
      void issue() {
        ACE_Message_Block* block =
            kind_ == Kind::plain     ? new ACE_Message_Block(block_size)
            : kind_ == Kind::counted ? new ACE_Message_Block(block_size, ACE_Message_Block::MB_DATA,
                                                             nullptr, nullptr, &allocator_)
                                     : new ACE_Message_Block(memory_, block_size);
        issued_base = block->base();
        size_t bytes = 0;
        ASSERT_NE(reader.recv(block, bytes, 0, PF_INET, "token", 0, 0), -1);
      }
      void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override {
        ACE_Message_Block* block = result.message_block();
        data.emplace_back(block->rd_ptr(), block->length());
        if (block->base() != issued_base) ++memory_changed;
        if (kind_ == Kind::callers_memory && block->base() != memory_) ++memory_lost;
        block->release();
        if (rearm) issue();
      }
      ACE_Asynch_Read_Dgram reader;
      std::vector<std::string> data;
      const char* issued_base = nullptr;
      int memory_changed = 0;
      int memory_lost = 0;
      bool rearm = true;

     private:
      Kind kind_;
      CountingAllocator& allocator_;
      char* memory_;
    } handler(*proactor_, c.kind, allocator_, callers_memory.data());

    ASSERT_EQ(handler.reader.open(handler, sock.get_handle(), nullptr, proactor_.get()), 0);
    for (int i = 0; i < count; ++i)
      send(where,
           "#" + std::to_string(i) + std::string(100 + i * 70, static_cast<char>('a' + i % 26)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handler.issue();
    while (handler.data.size() < static_cast<std::size_t>(count)) {
      ACE_Time_Value wait = seconds(5);
      if (proactor_->handle_events(wait) != 1) break;
    }
    ASSERT_EQ(handler.data.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(handler.data[i], "#" + std::to_string(i) +
                                     std::string(100 + i * 70, static_cast<char>('a' + i % 26)))
          << "datagram " << i;
    }
    if (c.memory_may_change) {
      EXPECT_GT(handler.memory_changed, 0) << "no read took its datagram's slot";
    } else {
      EXPECT_EQ(handler.memory_changed, 0);
    }
    EXPECT_EQ(handler.memory_lost, 0);
    EXPECT_EQ(finish(handler, sock), 1) << "the read issued from the last completion";
  }
}

// A reader's results serve read after read, and more reads than it keeps
// results for may be outstanding: each completion carries its own read's
// outcome only, never what a result's last read left in it.
TEST_F(LinuxProactorTest, EachCompletionCarriesOnlyItsOwnReadsOutcome) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  ACE_INET_Addr sender_addr;
  ASSERT_EQ(sender_.get_local_addr(sender_addr), 0);
  RecordingHandler handler(*proactor_, allocator_, 100);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(handler.issue(), 0) << i;
  send(where, "#one");
  send(where, std::string(101, 'x'));
  for (int i = 0; i < 2; ++i) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }
  // The first two reads' results are free again: two more reads, then all
  // four outstanding are cancelled.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(handler.issue(), 0) << i;
  EXPECT_EQ(handler.reader.cancel(), 0);
  for (int i = 0; i < 4; ++i) {
    ACE_Time_Value wait = seconds(5);
    ASSERT_EQ(proactor_->handle_events(wait), 1);
  }

  ASSERT_EQ(handler.completions.size(), 6u);
  EXPECT_TRUE(handler.completions[0].success);
  EXPECT_EQ(handler.completions[0].data, "#one");
  EXPECT_EQ(handler.completions[0].from.get_port_number(), sender_addr.get_port_number());
  EXPECT_NE(handler.completions[0].act, nullptr);
  EXPECT_FALSE(handler.completions[1].success);
  EXPECT_EQ(handler.completions[1].error, static_cast<unsigned long>(EMSGSIZE));
  for (std::size_t i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Completion& c = handler.completions[i];
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.error, static_cast<unsigned long>(ECANCELED));
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.data, "");
    EXPECT_EQ(c.act, handler.completions[0].act);
    EXPECT_EQ(c.from.get_port_number(), 0) << "no sender: nothing was read";
    EXPECT_EQ(c.from.get_ip_address(), 0u) << "no sender: nothing was read";
  }
  finish(handler, sock);
}

// A reader that goes while its reads are outstanding leaves their results to
// the proactor, which frees them when their completions come (cancelled:
// to nobody) or when it closes; asan's checks watch the results.
TEST_F(LinuxProactorTest, ReadsOutstandingWhenTheirReaderGoesAreFreedByTheProactor) {
  ACE_SOCK_Dgram cancelled_sock, closed_sock;
  ACE_INET_Addr cancelled_at, closed_at;
  bind(cancelled_sock, cancelled_at);
  bind(closed_sock, closed_at);
  std::vector<ACE_Message_Block*> blocks;  // the issuer's, released at the end
  {
    ACE_Handler handler(proactor_.get());
    ACE_Asynch_Read_Dgram on_cancelled, on_closed;
    ASSERT_EQ(on_cancelled.open(handler, cancelled_sock.get_handle(), nullptr, proactor_.get()), 0);
    ASSERT_EQ(on_closed.open(handler, closed_sock.get_handle(), nullptr, proactor_.get()), 0);
    for (ACE_Asynch_Read_Dgram* reader : {&on_cancelled, &on_closed}) {
      for (int i = 0; i < 3; ++i) {
        blocks.push_back(new ACE_Message_Block(100));
        size_t bytes = 0;
        ASSERT_EQ(reader->recv(blocks.back(), bytes, 0, PF_INET, nullptr, 0, 0), 0);
      }
    }
  }
  EXPECT_EQ(impl_->cancel_aio(cancelled_sock.get_handle()), 0);
  for (int i = 0; i < 3; ++i) {
    ACE_Time_Value wait = seconds(5);
    EXPECT_EQ(proactor_->handle_events(wait), 1);
  }
  proactor_.reset();  // the closed socket's three reads still pending
  for (ACE_Message_Block* block : blocks) block->release();
}

TEST_F(LinuxProactorTest, OperationsNotServedFailToOpen) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);

  ACE_Asynch_Read_Stream stream;
  errno = 0;
  EXPECT_EQ(stream.open(handler, sock.get_handle(), nullptr, proactor_.get()), -1);
  EXPECT_EQ(errno, ENOTSUP);
  ACE_Asynch_Write_Dgram writer;
  errno = 0;
  EXPECT_EQ(writer.open(handler, sock.get_handle(), nullptr, proactor_.get()), -1);
  EXPECT_EQ(errno, ENOTSUP);
  finish(handler, sock);
}

TEST_F(LinuxProactorTest, ReadOnAClosedHandleFailsToIssue) {
  ACE_SOCK_Dgram sock;
  ACE_INET_Addr where;
  bind(sock, where);
  RecordingHandler handler(*proactor_, allocator_, 4000);
  ASSERT_EQ(handler.open(sock.get_handle()), 0);
  sock.close();
  errno = 0;
  EXPECT_EQ(handler.issue(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
