#include "receive/WJ_UDP_Handler.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/Proactor.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "decode/quote_record.h"
#include "decode/sh_records.h"
#include "decode/sz_records.h"
#include "platform/host_paths.h"
#include "platform/log_tag.h"
#include "platform/platform.h"
#include "platform/receiver_lifetime.h"
#include "receive/informed_read_result.h"
#include "receive/socket_options.h"
#if defined(__linux__)
#include "receive/datagram_batch.h"
#include "receive/linux_proactor.h"
#endif

namespace wj::receive {
namespace {

// <host_dir>/wjudp.log; "" is the root directory, so the log is /wjudp.log
// there. A path that does not fit stays empty: no log.
struct LogPath {
  char text[WJ_UDP_Handler::log_path_size] = {};
};
LogPath host_log_path(const char* host_dir) {
  LogPath path;
  if (host_dir != nullptr)
    platform::host_file_path(path.text, sizeof path.text, host_dir, "wjudp.log");
  return path;
}

// Every delivery to the host passes here: none starts once the process is
// ending, and a thread whose callback returns into an ending process stops
// there.
void deliver_to_host(void* receiver_callback, const ExtHqRecord* records, int count,
                     int record_size) {
  if (!platform::receiver_lifetime::enter_callback()) return;
  struct Leave {
    ~Leave() { platform::receiver_lifetime::leave_callback(); }
  } leave;
  (*static_cast<const ExtHqCallback*>(receiver_callback))(records, count, record_size);
}

// Gives a completed read's block back to the pool when the completion is
// done with it, on every way out.
class BlockRelease {
 public:
  BlockRelease(ReadBlockPool& pool, ACE_Message_Block* block) : pool_(pool), block_(block) {}
  ~BlockRelease() { now(); }
  BlockRelease(const BlockRelease&) = delete;
  BlockRelease& operator=(const BlockRelease&) = delete;
  void now() {
    pool_.give_back(block_);
    block_ = nullptr;
  }

 private:
  ReadBlockPool& pool_;
  ACE_Message_Block* block_;
};

}  // namespace

WJ_UDP_Handler::WJ_UDP_Handler(ExtHqCallback callback, const char* host_dir, decode::Market market)
    : WJ_UDP_Handler(decode::RecordSink{}, host_dir, market) {
  callback_ = callback;
  if (callback_ != nullptr) records_ = decode::RecordSink{&deliver_to_host, &callback_};
}

WJ_UDP_Handler::WJ_UDP_Handler(decode::RecordSink records, const char* host_dir,
                               decode::Market market)
    : market_(market),
      state_(decode::market_state(market)),
      endpoint_(market),
      completion_key_("Receiver Completion Key"),
      act_("Receiver ACT"),
      callback_(nullptr),
      records_(records),
      own_log_(host_log_path(host_dir).text),
      read_limit_(first_read_size),
      recording_(market) {}

WJ_UDP_Handler::~WJ_UDP_Handler() {
  closing_ = true;
  // A read still outstanding must not outlive the socket it reads. Its
  // cancelled completion comes back through the Proactor, which nobody else
  // dispatches once this receiver's thread is giving up: dispatch it here.
  // Cancelled even without a read outstanding: the proactor then forgets the
  // socket, whose number a later one may be given.
  if (sock_.get_handle() != ACE_INVALID_HANDLE) reader_.cancel();
  if (sock_.get_handle() != ACE_INVALID_HANDLE && (read_block_ != nullptr || batches_on_) &&
      proactor_ != nullptr) {
    for (int waited = 0; (read_block_ != nullptr || batches_on_) && waited < cancel_wait_ms;
         waited += 10) {
      ACE_Time_Value slice(0, 10 * 1000);
      proactor_->handle_events(slice);
    }
  }
  sock_.close();
}

int WJ_UDP_Handler::open_endpoint(ACE_Proactor& proactor, const ACE_INET_Addr& local,
                                  int receive_buffer, const EndpointConfig* endpoint) {
  if (endpoint != nullptr) endpoint_.configure(*endpoint);
  open_failure_ = OpenFailure{};
  if (open_socket(sock_, local, endpoint_.reuse_address(), receive_buffer, market_) == -1)
    return open_failed("ACE_SOCK_Dgram::open");
  counters_.opened(sock_.get_handle(), local_port(), receive_buffer);
  if (recording_.enabled()) {
    ACE_INET_Addr bound;
    const std::uint32_t bound_ip =
        sock_.get_local_addr(bound) == 0 ? bound.get_ip_address() : std::uint32_t{0};
    const std::uint32_t group = endpoint_.group_address();
    recording_.opened(sock_.get_handle(), group != 0 ? group : bound_ip, local_port());
  }
  counters_.recorder(recording_.ring());
  // Only now is it known whether the counters count (another receiver of
  // the process may hold their block); before the first read, so that every
  // datagram read carries what was asked for.
  ask_for_datagram_facts(sock_.get_handle(), socket_needs());
  if (endpoint_.open(sock_.get_handle(), MarketEndpoint::Clock::now()) == -1) {
    // Logged by the endpoint, which leaves the system's error set.
    const int error = ACE_OS::last_error();
    char step[3 * EndpointKeys::text_size];
    std::snprintf(step, sizeof step, "%s=%s: join refused", group_key(market_),
                  endpoint != nullptr ? endpoint->group_text : "");
    open_failure_.set(step, error);
    return -1;
  }
  const MulticastStatus multicast = endpoint_.status();
  counters_.multicast(multicast.group, multicast.iface, multicast.source);
  if (reader_.open(*this, sock_.get_handle(), completion_key_, &proactor) == -1)
    return open_failed("ACE_Asynch_Read_Dgram::open");
  proactor_ = &proactor;
#if defined(__linux__)
  if (use_batches_ && start_batches(proactor)) return 0;
#endif
  std::size_t bytes = 0;
  const int started = issue_read(first_read_size, bytes);
  switch (started) {
    case -1:
      if (errno == ENOMEM) {
        // Memory is short, the endpoint is sound: keep it and try again.
        ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market_),
                   "ACE_Asynch_Read_Dgram::recv"));
        read_failure_logged_ = true;
        needs_read_ = true;
        return 0;
      }
      return open_failed("ACE_Asynch_Read_Dgram::recv");
    case 0:
      return 0;
    case 1:
      ACE_DEBUG(
          (LM_DEBUG, WJ_MARKET_LOG_TAG "********************\n", decode::market_tag(market_)));
      ACE_DEBUG((LM_DEBUG, WJ_MARKET_LOG_TAG "%s = %d\n", decode::market_tag(market_),
                 "bytes recieved immediately", static_cast<int>(bytes)));
      ACE_DEBUG(
          (LM_DEBUG, WJ_MARKET_LOG_TAG "********************\n", decode::market_tag(market_)));
      return 0;
    default: {
      const int error = ACE_OS::last_error();
      ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market_),
                 "ACE_Asynch_Read_Dgram::recv"));
      open_failure_.set("ACE_Asynch_Read_Dgram::recv", error);
      return started;
    }
  }
}

int WJ_UDP_Handler::open_failed(const char* step) {
  const int error = ACE_OS::last_error();
  ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market_), step));
  open_failure_.set(step, error);
  return -1;
}

#if defined(__linux__)
// The Linux proactor hands a read the batch slot its datagram landed in, in
// exchange for the read's own block, only when the two are of one size
// (batch_slot_blocks.h): read blocks of any other size would still work, but
// every datagram after a batch's first would be copied.
static_assert(WJ_UDP_Handler::read_block_size == DatagramBatch::slot_size,
              "read blocks of the batch slots' size change hands with them instead of a copy");
#endif

int WJ_UDP_Handler::issue_read(std::size_t limit, std::size_t& bytes) {
  ACE_Message_Block* block = read_blocks_.take();
  if (block == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  read_limit_ = limit;
  bytes = 0;
  read_block_ = block;
  const int started = static_cast<int>(reader_.recv(block, bytes, 0, PF_INET, act_, 0, 0));
  if (started == -1) {
    // A read that could not be issued has no completion to release its block.
    const int error = errno;
    read_block_ = nullptr;
    read_blocks_.give_back(block);
    errno = error;
  }
  return started;
}

void WJ_UDP_Handler::issue_next_read() {
  std::size_t immediate = 0;
  if (issue_read(next_read_size, immediate) != -1) {
    needs_read_ = false;
    read_failure_logged_ = false;
    return;
  }
  // Without a read this market would hear nothing more: the event loop
  // calls retry_read until one is issued. One line per spell of failures.
  needs_read_ = true;
  if (!read_failure_logged_) {
    read_failure_logged_ = true;
    ACE_ERROR((LM_ERROR, WJ_MARKET_LOG_TAG "%p\n", decode::market_tag(market_),
               "ACE_Asynch_Read_Dgram::recv"));
  }
}

void WJ_UDP_Handler::retry_read() {
  if (needs_read_ && !closing_ && !platform::receiver_lifetime::stopping()) issue_next_read();
}

void WJ_UDP_Handler::handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) {
  // Nothing may leave through the Proactor: a fault escaping here (a host
  // callback that throws, say) ends the completion, and the next read is
  // still issued.
  try {
    handle_completion(result);
  } catch (...) {
    recording_now_ = false;
    if (!closing_ && !platform::receiver_lifetime::stopping()) issue_next_read();
  }
}

void WJ_UDP_Handler::handle_completion(const ACE_Asynch_Read_Dgram::Result& result) {
  BlockRelease block(read_blocks_, result.message_block());
  if (result.message_block() == read_block_) read_block_ = nullptr;
  if (closing_ || platform::receiver_lifetime::stopping()) {
    // No read follows: the block is released, not kept.
    read_blocks_.keep_spare(false);
    block.now();
    if (!closing_) platform::receiver_lifetime::stop_here_if_ending();
    return;
  }

  // The read's one block holds the datagram; its bytes are decoded where
  // they lie.
  const ACE_Message_Block* data = result.message_block();
  CompletedRead read;
  read.success = result.success() != 0;
  read.size = result.bytes_transferred();
  if (data != nullptr) {
    read.bytes = data->rd_ptr();
    if (read.size > data->length()) read.size = data->length();
  }
  read.read_limit = read_limit_;
  read.info = datagram_facts(result);
  receive_datagram(read, decode::make_sys_clock(platform::local_time()));
  block.now();

  // The process began to end while the packet was decoded: no next read,
  // and no return into ACE.
  platform::receiver_lifetime::stop_here_if_ending();
  issue_next_read();
}

#if defined(__linux__)
bool WJ_UDP_Handler::start_batches(ACE_Proactor& proactor) {
  auto* linux_proactor = dynamic_cast<LinuxProactor*>(proactor.implementation());
  // Without memory for the batch, reads serve, which need none of their own.
  if (linux_proactor == nullptr || linux_proactor->start_batches(sock_.get_handle(), *this) != 0)
    return false;
  batches_on_ = true;
  return true;
}

bool WJ_UDP_Handler::batch_refused() {
  if (!closing_ && !platform::receiver_lifetime::stopping()) return false;
  if (!closing_) platform::receiver_lifetime::stop_here_if_ending();
  return true;
}

void WJ_UDP_Handler::take_from_batch(CompletedRead& read) {
  read.read_limit = read_limit_;
  // A fault (a host callback that throws, say) ends its datagram only.
  try {
    receive_datagram(read, decode::make_sys_clock(platform::local_time()));
  } catch (...) {
    recording_now_ = false;
  }
  read_limit_ = next_read_size;
}

void WJ_UDP_Handler::take_datagrams(TakenDatagrams& datagrams) {
  while (!datagrams.empty()) {
    if (batch_refused()) return;
    const DatagramBatch::Datagram d = datagrams.next();
    CompletedRead read;
    // Longer than its slot: failed, as a read's EMSGSIZE.
    read.success = !d.truncated;
    read.size = d.length;
    read.bytes = d.bytes;
    read.info = d.info;
    take_from_batch(read);
    // The process began to end while the packet was decoded: no return
    // into ACE.
    platform::receiver_lifetime::stop_here_if_ending();
  }
}

void WJ_UDP_Handler::take_failed(int) {
  if (batch_refused()) return;
  // As a read that failed: counted, nothing decoded.
  CompletedRead read;
  take_from_batch(read);
}
#endif

void WJ_UDP_Handler::receive_datagram(const CompletedRead& read, const decode::SysClock& now) {
  counters_.start_completion(read.info);
  const bool recorded =
      recording_.enabled() && read.success && read.size > 0 && read.bytes != nullptr;
  if (recorded) recording_.record(read.bytes, read.size, read.info);
  const bool fits =
      takes_datagram(read.success, read.size, read.read_limit) && read.bytes != nullptr;
  // A datagram from another sender than the feed's fits but is not decoded.
  const bool taken = fits && from_feed_sender(read.info);
  counters_.count_read(read.success, read.size, fits);

  if (!taken) {
    counters_.end_completion(now, state_.clock);
    if (recorded) recording_.finish(!fits, nullptr);
    return;
  }
  recording_now_ = recorded;
  const decode::PacketTally tally = market_ == decode::Market::sh
                                        ? read_sh(read.bytes, read.size, now)
                                        : read_sz(read.bytes, read.size, now);
  recording_now_ = false;
  counters_.count_packet(tally);
  counters_.end_completion(now, state_.clock);
  if (recorded) recording_.finish(!fits, &tally);
}

decode::DatagramFacts WJ_UDP_Handler::datagram_facts(
    const ACE_Asynch_Read_Dgram::Result& result) const {
  decode::DatagramFacts info = datagram_facts_of(result);
  if (info.source_known || !(endpoint_.filters_senders() || recording_.enabled())) return info;
  // A proactor that tells nothing more (IOCP): the result's address, once.
  ACE_INET_Addr from;
  if (result.remote_address(from) == 0) {
    info.source_known = true;
    info.source_ip = from.get_ip_address();
    info.source_port = from.get_port_number();
  }
  return info;
}

bool WJ_UDP_Handler::from_feed_sender(const decode::DatagramFacts& info) {
  // An address that cannot be had is no sender's: the datagram is foreign.
  const std::uint32_t sender =
      endpoint_.filters_senders() && info.source_known ? info.source_ip : 0;
  if (endpoint_.accepts(sender)) return true;
  counters_.set_foreign(endpoint_.foreign_count());
  return false;
}

void WJ_UDP_Handler::rejoin_if_silent(MarketEndpoint::Clock::time_point now) {
  if (closing_ || platform::receiver_lifetime::stopping() ||
      sock_.get_handle() == ACE_INVALID_HANDLE)
    return;
  endpoint_.rejoin_if_silent(sock_.get_handle(), now);
  counters_.set_rejoins(endpoint_.rejoin_count());
}

u_short WJ_UDP_Handler::local_port() const {
  ACE_INET_Addr local;
  if (sock_.get_handle() == ACE_INVALID_HANDLE || sock_.get_local_addr(local) == -1) return 0;
  return local.get_port_number();
}

void WJ_UDP_Handler::write_log(const char* text) {
  if (!log_->write(text, LogFile::Clock::now())) counters_.count_log_line_lost();
}

// The market decoders: the datagram's bytes, the receiver's sink and its
// market's state handed to the shared framing with the market's table.

namespace {

void log_to_receiver(void* receiver, const char* text) {
  static_cast<WJ_UDP_Handler*>(receiver)->write_log(text);
}

}  // namespace

void WJ_UDP_Handler::log_to_recording_receiver(void* receiver, const char* text) {
  auto& r = *static_cast<WJ_UDP_Handler*>(receiver);
  r.recording_.note_log_line(text);
  r.write_log(text);
}

decode::DecodeContext WJ_UDP_Handler::decode_context(const decode::SysClock& now) {
  const decode::LogSink log =
      recording_now_ ? decode::LogSink{&WJ_UDP_Handler::log_to_recording_receiver, this}
                     : decode::LogSink{&log_to_receiver, this};
  // Error lines read the local time anew.
  return decode::DecodeContext{now, counters_.records(records_), log, state_, nullptr};
}

decode::PacketTally WJ_UDP_Handler::read_sh(const char* packet, std::size_t size,
                                            const decode::SysClock& now) {
  return decode::decode_packet(decode::sh_feed, packet, size, decode_context(now));
}

decode::PacketTally WJ_UDP_Handler::read_sz(const char* packet, std::size_t size,
                                            const decode::SysClock& now) {
  return decode::decode_packet(decode::sz_feed, packet, size, decode_context(now));
}

}  // namespace wj::receive
