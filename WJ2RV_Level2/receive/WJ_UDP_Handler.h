// One market's receiving end: the UDP socket bound to the market's port, the
// asynchronous datagram reader and its read blocks, the host callback and the
// diagnostic log. Each completed read goes through receive_datagram, which
// knows nothing of sockets: tests and fuzzers call it directly. On the Linux
// proactor the receiver takes its datagrams a whole batch at a time
// (datagram_sink.h) instead of one read per datagram, each through the same
// receive_datagram.
#ifndef WJ2RV_LEVEL2_RECEIVE_WJ_UDP_HANDLER_H
#define WJ2RV_LEVEL2_RECEIVE_WJ_UDP_HANDLER_H

#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/SOCK_Dgram.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "decode/datagram_facts.h"
#include "decode/feed_decoder.h"
#include "decode/market.h"
#include "decode/record_sink.h"
#include "decode/sys_clock.h"
#include "platform/host_paths.h"
#include "platform/socket_needs.h"
#include "receive/log_file.h"
#include "receive/market_endpoint.h"
#include "receive/open_failure.h"
#include "receive/read_block_pool.h"
#include "recorder/datagram_recording.h"
#include "stats/receiver_counters.h"
#include "wj2rv_level2.h"
#if defined(__linux__)
#include "receive/datagram_sink.h"
#endif

namespace wj::decode {
struct MarketState;
}

namespace wj::receive {

// One completed read as the transport saw it: what receive_datagram takes.
struct CompletedRead {
  const char* bytes = nullptr;  // the datagram's bytes, in one piece; null: none
  std::size_t size = 0;         // bytes transferred
  bool success = false;         // false: the read failed (EMSGSIZE for an oversized datagram)
  std::size_t read_limit = 0;   // the read's limit: first_read_size or next_read_size
  decode::DatagramFacts info;   // its sender and the kernel's facts, where known
};

// Socket receive buffer asked for unless the configuration says otherwise:
// several seconds of a busy feed, so a burst or a slow callback loses nothing.
inline constexpr int default_receive_buffer = 8 * 1024 * 1024;

class WJ_UDP_Handler : public ACE_Service_Handler
#if defined(__linux__)
    ,
                       private DatagramSink
#endif
{
 public:
  static constexpr std::size_t log_path_size = platform::host_path_size;
  // The most bytes a packet may hold.
  static constexpr std::size_t max_packet_size = 4095;
  // The limits of the first read and of every later one; takes_datagram
  // below says what they leave of a datagram to decode.
  static constexpr std::size_t first_read_size = 8192;
  static constexpr std::size_t next_read_size = 4000;
  // Every read's block holds any UDP datagram, so that no read ever fails for
  // a datagram's size: Windows fails such a read at once and may still queue
  // its completion, whose result ACE has already freed. The size rule below
  // is applied by the receiver instead.
  static constexpr std::size_t read_block_size = 65536;

  // The size rule: whether a completed read's datagram of `bytes` bytes is
  // decoded. It must have succeeded, carry at least one byte and no more
  // than the read's limit, and fit a packet, which holds at most
  // max_packet_size = 4095 bytes. So the first read decodes datagrams
  // of at most 4095 bytes (its limit of 8192 is never the one that decides),
  // every later read at most 4000. Any other completion decodes nothing.
  static constexpr bool takes_datagram(bool success, std::size_t bytes, std::size_t read_limit) {
    return success && bytes > 0 && bytes <= read_limit && bytes <= max_packet_size;
  }

  // How long the destructor dispatches completions until a cancelled read
  // has given its block back; a block still out after that is left alone,
  // since the system may still write into it.
  static constexpr int cancel_wait_ms = 500;

  // Builds the receiver of `market`, delivering to the host's `callback` (a
  // null one drops the records); no I/O. The log goes to
  // <host_dir>/wjudp.log ("" is the root directory); a null host_dir
  // (unknown), or one so long that this path does not fit log_path_size,
  // leaves the path empty, and log texts are then dropped.
  WJ_UDP_Handler(ExtHqCallback callback, const char* host_dir, decode::Market market);
  // The same, delivering to `records` instead of a host callback.
  WJ_UDP_Handler(decode::RecordSink records, const char* host_dir, decode::Market market);
  // Cancels the outstanding read and releases its block once its completion
  // has come back (see cancel_wait_ms), then closes the socket.
  ~WJ_UDP_Handler() override;

  WJ_UDP_Handler(const WJ_UDP_Handler&) = delete;
  WJ_UDP_Handler& operator=(const WJ_UDP_Handler&) = delete;

  // Binds `local`, sizes the socket's receive buffer (`receive_buffer` bytes;
  // 0 or less keeps the system's default), asks the kernel for what the
  // counters and the recorder need with each datagram (socket_needs), opens
  // the reader on `proactor` (which must outlive the receiver) and issues the
  // first read. With `endpoint` (checked by parse_endpoint): a port bound
  // with address reuse and the group joined when it names one, the sender
  // filter when it names a sender. Every option is set through
  // socket_options.h. Returns -1 on failure (logged through ACE), 0 once the
  // first read is issued, or any other value recv returned.
  int open_endpoint(ACE_Proactor& proactor, const ACE_INET_Addr& local,
                    int receive_buffer = default_receive_buffer,
                    const EndpointConfig* endpoint = nullptr);

  // Whether the receiver takes its datagrams a whole batch at a time where
  // its proactor offers that (the Linux proactor: start_batches), as it does
  // unless told otherwise, or one ACE read per datagram, as on any other
  // proactor. Set before open_endpoint.
  void use_batches(bool batches) { use_batches_ = batches; }
  // Whether its datagrams come in batches now: open, and not cancelled.
  bool takes_batches() const { return batches_on_; }

  // Never throws. Once the process is ending it releases the read's block,
  // issues no further read and stops the thread (receiver_lifetime.h).
  // Otherwise it hands the read to receive_datagram with the local time of
  // the moment and issues the next read.
  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override;

  // One completed read, whatever brought it: the size rule, the sender
  // filter, the counters, the flight recorder, then the market's decoder and
  // delivery to the host, with `now` as the datagram's local time. No
  // socket is touched and no read issued.
  void receive_datagram(const CompletedRead& read, const decode::SysClock& now);

  // True while the receiver is open but has no read outstanding: the last
  // one could not be issued (memory ran out), and retry_read should be
  // called again soon.
  bool needs_read() const { return needs_read_; }
  // Issues the missing read, if one is missing.
  void retry_read();

  // The re-join after silence (MarketEndpoint): whether there is one, how
  // long until one is due (max(): never), and the re-join itself once it is.
  bool rejoins() const { return endpoint_.rejoins(); }
  MarketEndpoint::Clock::duration rejoin_wait(MarketEndpoint::Clock::time_point now) const {
    return endpoint_.rejoin_wait(now);
  }
  void rejoin_if_silent(MarketEndpoint::Clock::time_point now);

  // The market's group, interface and sender as configured, with the
  // datagrams dropped as foreign and the re-joins so far.
  MulticastStatus multicast_status() const { return endpoint_.status(); }
  std::uint64_t foreign_count() const { return endpoint_.foreign_count(); }
  std::uint64_t rejoin_count() const { return endpoint_.rejoin_count(); }

  // Appends `text` to the diagnostic log, opening it on first use. While it
  // cannot be opened the text is lost and the next text tries again; the
  // first failure of the process logs one LM_WARNING line through ACE that
  // names the path and the system's reason. A line not written (that, a
  // failed write, the log's bound: LogFile) is counted as the market's
  // log_lines_lost.
  void write_log(const char* text);

  // The log write_log appends to: the receiver's own, or the one given to
  // share_log, which must outlive the receiver (both markets' receivers
  // write one file through one LogFile, which so knows the file's size).
  LogFile& log() { return *log_; }
  void share_log(LogFile& log) { log_ = &log; }

  // The market decoders: each decodes `size` bytes at `packet` as one packet
  // of its market, delivers the accepted records to the receiver's sink and
  // returns what its walk met.
  decode::PacketTally read_sh(const char* packet, std::size_t size, const decode::SysClock& now);
  decode::PacketTally read_sz(const char* packet, std::size_t size, const decode::SysClock& now);

  // The port the socket is bound to; 0 before it is opened.
  u_short local_port() const;
  // Where write_log appends; empty: nowhere.
  const char* log_path() const { return log_->path(); }

  // Why the last open_endpoint returned other than 0; empty after one that
  // returned 0. A caller that refuses the market's keys itself says so here.
  OpenFailure& open_failure() { return open_failure_; }

  // What the counters and the recorder need the kernel to hand with each
  // datagram, together; what open_endpoint asks for once both have taken
  // the socket.
  platform::SocketNeeds socket_needs() const {
    return counters_.socket_needs() | recording_.socket_needs();
  }

  // The market's counters (wjudp.stats); attach them before open_endpoint.
  stats::ReceiverCounters& counters() { return counters_; }
  // The market's flight recorder (WJ_UDP_RECORDER); enable it before
  // open_endpoint.
  recorder::DatagramRecording& recording() { return recording_; }

  // Where each read's block comes from and a completed read's block goes.
  ReadBlockPool& read_blocks() { return read_blocks_; }

 private:
  // Takes a read block and issues a read that takes datagrams of up to
  // `limit` bytes. -1 with errno ENOMEM when memory ran out.
  int issue_read(std::size_t limit, std::size_t& bytes);
  // What the transport said of the completed read, with its sender filled
  // in where the transport left it out and someone needs it.
  decode::DatagramFacts datagram_facts(const ACE_Asynch_Read_Dgram::Result& result) const;
  // Whether a datagram from the sender in `info` may be decoded.
  bool from_feed_sender(const decode::DatagramFacts& info);
  // The decoders' context at `now`: the receiver's sink (through its
  // counters) and log (through its recorder while the datagram is recorded).
  decode::DecodeContext decode_context(const decode::SysClock& now);
  static void log_to_recording_receiver(void* receiver, const char* text);
  // Issues the next read after a completion; a failure is logged once and
  // leaves needs_read() set.
  void issue_next_read();
  void handle_completion(const ACE_Asynch_Read_Dgram::Result& result);
#if defined(__linux__)
  // A batch's datagrams, each through receive_datagram as a completed read
  // would be, with the same gates at the process's end. Never throw.
  void take_datagrams(TakenDatagrams& datagrams) override;
  void take_failed(int error) override;
  void batches_ended() override { batches_on_ = false; }
  // True, and nothing is taken, while the receiver closes or the process
  // ends (where it stops the thread, as a completion would).
  bool batch_refused();
  // One datagram of a batch (or its failure) through receive_datagram, as
  // a completed read of the current read limit.
  void take_from_batch(CompletedRead& read);
  // Hands the socket's datagrams to this receiver a batch at a time, where
  // the proactor offers it; false: reads it is then.
  bool start_batches(ACE_Proactor& proactor);
#endif
  // Logs `step` with the system's error ("%p") and keeps both as the open's
  // failure; -1.
  int open_failed(const char* step);

  decode::Market market_;
  decode::MarketState& state_;  // the market's clock and batch
  ACE_SOCK_Dgram sock_;
  MarketEndpoint endpoint_;  // group, sender filter, re-join
  OpenFailure open_failure_;
  ACE_Asynch_Read_Dgram reader_;
  ACE_Proactor* proactor_ = nullptr;  // the reader's, once it is open
  const char* completion_key_;        // given to the reader when it is opened
  const char* act_;                   // completion token of every read
  ExtHqCallback callback_;            // the host's, when records_ is adapted to it
  decode::RecordSink records_;        // where the decoder's records go
  LogFile own_log_;
  LogFile* log_ = &own_log_;
  std::size_t read_limit_;  // of the read now outstanding
  ReadBlockPool read_blocks_{read_block_size};
  ACE_Message_Block* read_block_ = nullptr;  // of the read now outstanding
  bool needs_read_ = false;
  bool use_batches_ = true;
  bool batches_on_ = false;           // the proactor hands this receiver batches (until cancelled)
  bool read_failure_logged_ = false;  // since the last read that could be issued
  bool closing_ = false;              // in the destructor: no decoding, no new read
  stats::ReceiverCounters counters_;
  recorder::DatagramRecording recording_;
  bool recording_now_ = false;  // the datagram being decoded is recorded
};

}  // namespace wj::receive

#endif
