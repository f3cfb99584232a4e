// The receiving end of loopback_bench, run in a child process of its own
// (the ACE Proactor is a process-wide singleton). Kinds:
//
//   plugin    the SH receiver as the plug-in's receiver thread builds and
//             runs it (wj::MarketReceivers: re-join, read retry, recorder
//             tick, its event loop on a thread), counters off, on our Linux
//             proactor
//   counted   the same with its counters on: a counters file (in a
//             temporary directory) and its heartbeat, as the plug-in runs by
//             default
//   counted_reads
//             "counted" taking one ACE read per datagram instead of whole
//             batches (WJ_UDP_Handler::use_batches(false))
//   recorded  "counted" with its flight recorder on too, a ring of
//             recorded_ring datagrams (WJ_UDP_RECORDER)
//   markets   the SH and an SZ receiver on one event thread
//   aiocb     the SH receiver on ACE's stock POSIX AIOCB proactor
//   recv      a plain blocking recv() loop on a socket
//   recv_decode
//             the receiver a user would write by hand: a blocking recv()
//             loop that decodes each datagram with the plug-in's decoder
//             into the same callback, no ACE
//   recvmmsg  a blocking recvmmsg() loop taking up to recvmmsg_batch datagrams
//             a call: the limit of one socket and one thread on this machine
//
// Every socket asks for the same receive buffer. The child serves the
// parent's commands on standard input, one a line, each answered by one line:
//   count    "<datagrams> <SH datagrams> <SZ datagrams>"
//   cpu      CPU microseconds (user + system) the process has used
//   lat_on   starts taking send-to-callback latencies afresh ("ok")
//   lat_off  stops ("ok")
//   lat      "<samples> <p50> <p99> <p99.9>" in nanoseconds
#ifndef WJ2RV_BENCH_LOOPBACK_RECEIVER_H
#define WJ2RV_BENCH_LOOPBACK_RECEIVER_H

#include <cstdint>
#include <string>

namespace bench {

inline constexpr unsigned recvmmsg_batch = 32;
inline constexpr unsigned recorded_ring = 1024;

// Serves until standard input ends. `sz_port` is used by "markets" only;
// `cpu` >= 0 pins the process to that CPU first. Returns 2 when the
// receiver cannot start.
int run_receiver(const std::string& kind, std::uint16_t sh_port, std::uint16_t sz_port, int rcvbuf,
                 int cpu);

}  // namespace bench

#endif
