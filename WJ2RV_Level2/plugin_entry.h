// The plug-in's entry and its receiver thread.
#ifndef WJ2RV_LEVEL2_PLUGIN_ENTRY_H
#define WJ2RV_LEVEL2_PLUGIN_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/host_paths.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/endpoint_config.h"
#include "receive/log_file.h"
#include "recorder/recording_tick.h"
#include "stats/heartbeat.h"
#include "wj2rv_level2.h"
#include "wj2rv_stats.h"

class ACE_Proactor;

namespace wj {

namespace stats {
class StatsFile;
}

// What the receiver thread takes from zqtsvr.ini ([HQDATABASE_EX]).
struct ReceiverConfig {
  std::int32_t sh_port = 10004;                                   // WJ_UDP_PORT_SH
  std::int32_t sz_port = 10003;                                   // WJ_UDP_PORT_SZ
  std::int32_t receive_buffer = receive::default_receive_buffer;  // WJ_UDP_RCVBUF
  bool counters = true;                                           // WJ_UDP_STATS: wjudp.stats
  std::uint32_t recorder_ring = 0;   // WJ_UDP_RECORDER: datagrams per market; 0: off
  recorder::DumpLimits dump_limits;  // WJ_UDP_DUMP_MB, WJ_UDP_DUMPS_MB
  std::uint64_t log_bytes = receive::LogFile::default_bound;  // WJ_UDP_LOG_MB: wjudp.log's bound
  receive::EndpointKeys sh_endpoint;  // all empty without a file: unicast, as ever
  receive::EndpointKeys sz_endpoint;
  platform::FolderChoice log_dir;    // WJ_UDP_LOG_DIR: wjudp.log's folder
  platform::FolderChoice stats_dir;  // WJ_UDP_STATS_DIR: wjudp.stats's folder
  platform::FolderChoice dump_dir;   // WJ_UDP_DUMP_DIR: the flight recorder's dumps' folder
  // No key: a receiver takes whole batches where its proactor offers them
  // (WJ_UDP_Handler::use_batches); false, one read per datagram.
  bool batches = true;
  // All of it as the counters file keeps it: how zqtsvr.ini was read, each
  // key's source, the lines ignored (config_facts.h). folder_from is the
  // caller's to set: it found the folder.
  wj_stats_config facts = {};
};

// The configuration in `host_dir`'s zqtsvr.ini, read once; the defaults
// when there is no such file (or host_dir is null), and after one
// LM_WARNING line when it is not a regular file, is larger than
// platform::max_profile_size or cannot be read. A negative WJ_UDP_RECORDER
// logs one LM_WARNING line and leaves the recorder off; a size key (the
// dumps', the log's) out of range logs one and keeps its default. A port
// key whose positive value has 0 as its low 16 bits logs one LM_WARNING
// line with the value as written: the system then picks the port. A folder
// key that names no folder logs one LM_ERROR line and leaves its files in
// `host_dir`. Each of these keeps its default, and is marked refused in
// `facts`.
ReceiverConfig read_config(const char* host_dir);

// Both markets' receivers with everything the receiver thread gives them:
// counters and their heartbeat, the flight recorders and their tick, the
// re-join after silence and the retry of a read that could not be issued.
// The receiver thread, the benchmarks and the fuzzers all build them here.
class MarketReceivers {
 public:
  // Delivers to `callback`; the log, counters and dumps go into `host_dir`
  // (null: unknown, none of them) unless the configuration gives each its
  // own folder. Reads, timers and the event loop are `proactor`'s, which
  // must outlive the receivers.
  MarketReceivers(ACE_Proactor& proactor, ExtHqCallback callback, const char* host_dir);
  MarketReceivers(const MarketReceivers&) = delete;
  MarketReceivers& operator=(const MarketReceivers&) = delete;

  // Builds the SH receiver and opens it when its port is positive, then the
  // same for SZ (on any interface, the port's low 16 bits), then starts the
  // heartbeat and the recorders' tick. -1 when an open failed: the
  // receivers built so far are destroyed again, SZ before SH, and nothing
  // runs.
  int open(const ReceiverConfig& config);

  // After a successful open.
  receive::WJ_UDP_Handler& sh() { return *sh_; }
  receive::WJ_UDP_Handler& sz() { return *sz_; }
  // The counters file they count into; null without one.
  stats::StatsFile* counters() const { return counters_; }

  // Runs the receivers' Proactor's event loop until the process ends. A read that
  // could not be issued is retried every read_retry_ms, a market silent for
  // its re-join time re-joins its group; a failing handle_events is logged
  // once and retried after a pause, never in a busy loop.
  [[noreturn]] void run_event_loop();

  // While a receiver has no read outstanding (memory ran out when the last
  // one was issued), the loop waits at most this long before trying again.
  static constexpr int read_retry_ms = 100;

 private:
  // Builds `receiver` of `market` and opens it when `port` is positive; -1
  // when the open failed.
  int build_and_open(std::optional<receive::WJ_UDP_Handler>& receiver, decode::Market market,
                     std::int32_t port, const receive::EndpointKeys& keys,
                     const ReceiverConfig& config);
  void close();

  ACE_Proactor& proactor_;
  ExtHqCallback callback_;
  const char* host_dir_;
  stats::StatsFile* counters_ = nullptr;
  // Declared in the order they are built, so that they go in the reverse.
  std::optional<receive::WJ_UDP_Handler> sh_;
  std::optional<receive::WJ_UDP_Handler> sz_;
  std::optional<stats::Heartbeat> heartbeat_;
  std::optional<recorder::RecordingTick> recording_tick_;
};

// What ZQT_InitExtHq does: initialises ACE, makes the plug-in's own Proactor
// (receive/plugin_proactor.h) on the first call and starts one receiver
// thread with `callback` as its argument. Returns the thread's handle, or all
// bits set (no callback, no Proactor, no thread).
std::uintptr_t init_ext_hq(ExtHqCallback callback);

// The receiver thread's body; `arg` is the host's ExtHqCallback. Returns only
// when an endpoint could not be opened.
void receiver_thread(void* arg);

}  // namespace wj

#endif
