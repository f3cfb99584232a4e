// One market's receiving end: the UDP socket bound to the market's port, the
// asynchronous datagram reader, the packet buffer each datagram is moved into,
// the host callback and the diagnostic log.
#ifndef WJ2RV_LEVEL2_WJ_UDP_HANDLER_H
#define WJ2RV_LEVEL2_WJ_UDP_HANDLER_H

#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/SOCK_Dgram.h>

#include <cstddef>
#include <cstdio>

#include "sys_clock.h"
#include "wj2rv_level2.h"

namespace wj {

// Socket receive buffer asked for unless the configuration says otherwise:
// several seconds of a busy feed, so a burst or a slow callback loses nothing.
inline constexpr int default_receive_buffer = 8 * 1024 * 1024;

class WJ_UDP_Handler : public ACE_Service_Handler {
 public:
  static constexpr std::size_t log_path_size = 264;
  static constexpr std::size_t packet_buffer_size = 4096;
  // The longest datagram a read takes: 8192 bytes for the first read, 4000 for
  // every later one. A longer datagram counts as a failed read.
  static constexpr std::size_t first_read_size = 8192;
  static constexpr std::size_t next_read_size = 4000;
  // Every read's block holds any UDP datagram, so that no read ever fails for
  // a datagram's size: Windows fails such a read at once and may still queue
  // its completion, whose result ACE has already freed. The read's own limit
  // above is applied by the receiver instead.
  static constexpr std::size_t read_block_size = 65536;

  // Builds the receiver of `market` (0 = SH, otherwise SZ); no I/O. The log
  // goes to <host_dir>/wjudp.log; a directory so long that this path does not
  // fit log_path_size leaves the path empty, and log texts are then dropped.
  WJ_UDP_Handler(ExtHqCallback callback, const char* host_dir, int market);
  ~WJ_UDP_Handler() override;

  WJ_UDP_Handler(const WJ_UDP_Handler&) = delete;
  WJ_UDP_Handler& operator=(const WJ_UDP_Handler&) = delete;

  // Binds `local`, sizes the socket's receive buffer (`receive_buffer` bytes;
  // 0 or less keeps the system's default), opens the reader on the Proactor
  // singleton and issues the first read. Returns -1 on failure (logged through
  // ACE), 0 once the first read is issued, or any other value recv returned.
  int open_endpoint(const ACE_INET_Addr& local, int receive_buffer = default_receive_buffer);

  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override;

  // Appends `text` to the diagnostic log, opening it on first use.
  void write_log(const char* text);

  // The market decoders: they read the packet buffer between its read and
  // write positions and deliver accepted records to the callback.
  void read_sh(const SysClock& now);
  void read_sz(const SysClock& now);

  int market() const { return market_; }
  // The port the socket is bound to; 0 before it is opened.
  u_short local_port() const;
  const char* log_path() const { return log_path_; }

 private:
  void size_receive_buffer(int requested);
  // Allocates a read block and issues a read that takes datagrams of up to
  // `limit` bytes.
  int issue_read(std::size_t limit, std::size_t& bytes);

  int market_;  // 0 = SH, otherwise SZ; chooses the decoder
  ACE_SOCK_Dgram sock_;
  ACE_Asynch_Read_Dgram reader_;
  const char* completion_key_;  // given to the reader when it is opened
  const char* act_;             // completion token of every read
  ExtHqCallback callback_;
  char log_path_[log_path_size];  // empty: no log
  std::FILE* log_file_;           // null until a text has opened it
  ACE_Message_Block packet_buf_;  // 4096 bytes; a packet takes at most 4095
  std::size_t read_limit_;        // of the read now outstanding
};

}  // namespace wj

#endif
