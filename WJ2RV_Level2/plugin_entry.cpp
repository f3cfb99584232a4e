#include "plugin_entry.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Object_Manager.h>
#include <ace/Proactor.h>
#include <ace/Proactor_Impl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config_facts.h"
#include "config_keys.h"
#include "platform/host_paths.h"
#include "platform/log_tag.h"
#include "platform/platform.h"
#include "platform/receiver_lifetime.h"
#include "receive/WJ_UDP_Handler.h"
#include "receive/endpoint_config.h"
#include "receive/plugin_proactor.h"
#include "recorder/recording_tick.h"
#include "stats/heartbeat.h"
#include "stats/stats_file.h"

namespace wj {
namespace {

constexpr std::uint32_t log_default_mib =
    static_cast<std::uint32_t>(receive::LogFile::default_bound >> 20);

// The configuration path always fits: the directory is shorter than the
// executable path buffer.
constexpr std::size_t config_path_size = platform::executable_path_size + sizeof "/zqtsvr.ini";

// After a failed handle_events the loop waits this long before the next.
constexpr auto failure_pause = std::chrono::milliseconds(100);

// The stop hook's way into a receiver thread blocked in handle_events.
void wake_receivers(int threads) {
  ACE_Proactor* proactor = receive::plugin_proactor();
  if (proactor != nullptr && proactor->implementation() != nullptr)
    proactor->implementation()->post_wakeup_completions(threads);
}

// A host that ends ACE itself (ACE::fini) ends the receivers first.
void stop_before_ace_ends(void*, void*) { platform::receiver_lifetime::stop_receivers(); }

// Once per process, before the first receiver thread: the library stays
// loaded, the plug-in's Proactor exists, and the receivers stop, and that
// Proactor closes, before the exit handlers registered so far run (the
// host's, ACE's). False when the Proactor could not be made.
bool prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::pin_library();
    // Made here, on the host's thread, not by a receiver thread nor by the
    // stop hook.
    if (receive::plugin_proactor() == nullptr) return;
    platform::receiver_lifetime::install(&wake_receivers, &receive::close_plugin_proactor);
    static char ace_hook_key;
    ACE_Object_Manager::at_exit(&ace_hook_key, &stop_before_ace_ends, nullptr,
                                "wj2rv_level2 receivers");
  });
  return receive::plugin_proactor() != nullptr;
}

// How long the event loop may wait for a completion before it has work of
// its own: a missing read to retry, a re-join coming due. max(): none. The
// clock is read only when a market re-joins.
receive::MarketEndpoint::Clock::duration loop_wait(const receive::WJ_UDP_Handler& sh,
                                                   const receive::WJ_UDP_Handler& sz) {
  auto wait = receive::MarketEndpoint::Clock::duration::max();
  if (sh.rejoins() || sz.rejoins()) {
    const auto now = receive::MarketEndpoint::Clock::now();
    wait = std::min(sh.rejoin_wait(now), sz.rejoin_wait(now));
  }
  if (sh.needs_read() || sz.needs_read())
    wait = std::min<receive::MarketEndpoint::Clock::duration>(
        wait, std::chrono::milliseconds(MarketReceivers::read_retry_ms));
  return wait;
}

// Opens `receiver` on the port's low 16 bits of the any-interface address,
// with the market's endpoint keys; a bad key fails the open.
int open_market(receive::WJ_UDP_Handler& receiver, ACE_Proactor& proactor, decode::Market market,
                std::int32_t port, std::int32_t receive_buffer, const receive::EndpointKeys& keys) {
  receive::EndpointConfig endpoint;
  if (receive::parse_endpoint(market, keys, endpoint, &receiver.open_failure()) == -1) return -1;
  const ACE_INET_Addr local(static_cast<u_short>(static_cast<std::uint32_t>(port) & 0xFFFFu),
                            static_cast<ACE_UINT32>(INADDR_ANY));
  return receiver.open_endpoint(proactor, local, receive_buffer, &endpoint);
}

// One line when zqtsvr.ini is there but not read: the defaults are used.
void warn_profile_unread(const char* path, platform::Profile::Load load, int error,
                         std::uint64_t size) {
  using Load = platform::Profile::Load;
  switch (load) {
    case Load::read:
    case Load::missing:
      return;
    case Load::not_regular:
      ACE_ERROR(
          (LM_WARNING, WJ_LOG_TAG "%s: not a regular file; not read, using the defaults\n", path));
      return;
    case Load::too_large:
      ACE_ERROR((
          LM_WARNING, WJ_LOG_TAG "%s: %Q bytes, more than %Q; not read, using the defaults\n", path,
          static_cast<ACE_UINT64>(size), static_cast<ACE_UINT64>(platform::max_profile_size)));
      return;
    case Load::failed:
      ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: %s; not read, using the defaults\n", path,
                 std::strerror(error)));
      return;
  }
}

// A size key in MiB: `fallback` when missing; one LM_WARNING line and
// `fallback`, the key marked in `refused`, when not from 1 to
// recorder::max_dump_mib.
std::uint64_t read_mib(const platform::Profile& profile, const char* key, std::uint32_t fallback,
                       std::uint64_t& refused) {
  const std::int32_t mib =
      platform::read_profile_int(config_section, key, static_cast<std::int32_t>(fallback), profile);
  if (!mib_in_range(mib, recorder::max_dump_mib)) {
    ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s=%d is not from 1 to %u MiB: %u used\n", key, mib,
               static_cast<unsigned>(recorder::max_dump_mib), static_cast<unsigned>(fallback)));
    mark_key(refused, key);
    return std::uint64_t{fallback} << 20;
  }
  return std::uint64_t{static_cast<std::uint32_t>(mib)} << 20;
}

// A port key read as `port`: positive with 0 as its low 16 bits, it binds
// port 0, and the system picks one. One LM_WARNING line then, with the
// value as the file has it.
void warn_port_zero(const platform::Profile& profile, const char* key, std::int32_t port) {
  if (port <= 0 || (static_cast<std::uint32_t>(port) & 0xFFFFu) != 0) return;
  char written[256];
  platform::read_profile_string(config_section, key, "", written, sizeof written, profile);
  ACE_ERROR((LM_WARNING,
             WJ_LOG_TAG "%s=%s: its low 16 bits are 0, so the socket is bound to a port the system "
                        "picks\n",
             key, written));
}

// What warn_ignored_line logs to and notes in.
struct IgnoredLines {
  const char* path;
  wj_stats_config* facts;
};

// One LM_WARNING line for a line of the section the plug-in ignores, with
// the line as the file has it (cut at 200 bytes), and the line noted in the
// facts. A value without digits is used, as 0: "off" is the documented way
// to leave a market closed, so it is noted but not logged.
void warn_ignored_line(void* context, const SectionLine& line) {
  const IgnoredLines& lines = *static_cast<const IgnoredLines*>(context);
  note_ignored_line(*lines.facts, line);
  if (!is_ignored(line.use) || line.use == LineUse::no_digits) return;
  const char* path = lines.path;
  constexpr int shown = 200;
  const auto cut = [](std::string_view text) {
    return static_cast<int>(text.size() < shown ? text.size() : shown);
  };
  char text[2 * shown + 8];
  // A view may be empty with no data behind it.
  std::snprintf(text, sizeof text, "%.*s%s%.*s", cut(line.name),
                line.name.empty() ? "" : line.name.data(), line.has_value ? "=" : "",
                cut(line.value), line.value.empty() ? "" : line.value.data());
  ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: [%s] %s: %s\n", path, config_section, text,
             line_use_text(line.use)));
}

// A folder key read as `choice`: marked refused when the file names a
// folder the plug-in does not take.
void note_folder_key(wj_stats_config& facts, const char* key,
                     const platform::FolderChoice& choice) {
  const int bit = config_key_index(key);
  if (!choice.set && ((facts.keys_in_file >> bit) & 1u) != 0) mark_key(facts.keys_refused, key);
}

// The effective values the counters file keeps beside the market blocks'.
void note_effective_values(ReceiverConfig& config, const char* host_dir) {
  wj_stats_config& facts = config.facts;
  facts.key_count = config_key_count;
  facts.stats = config.counters ? 1 : 0;
  if (config.recorder_ring != 0) {
    facts.dump_mb = static_cast<std::int64_t>(config.dump_limits.dump_bytes >> 20);
    facts.dumps_mb = static_cast<std::int64_t>(config.dump_limits.folder_bytes >> 20);
  }
  facts.log_mb = static_cast<std::int64_t>(config.log_bytes >> 20);
  facts.rejoin_s = config.sh_endpoint.rejoin_s;
  const char* none = "";
  const auto folder = [&](const platform::FolderChoice& choice) {
    const char* dir = choice.or_plugin_dir(host_dir);
    return dir != nullptr ? dir : none;
  };
  put_text(facts.log_dir, folder(config.log_dir));
  put_text(facts.stats_dir, folder(config.stats_dir));
  put_text(facts.dump_dir, folder(config.dump_dir));
}

}  // namespace

ReceiverConfig read_config(const char* host_dir) {
  ReceiverConfig config;
  char path[config_path_size];
  if (host_dir == nullptr || !platform::host_file_path(path, sizeof path, host_dir, "zqtsvr.ini")) {
    note_effective_values(config, host_dir);
    return config;
  }
  // Read once for all its keys.
  platform::Profile profile;
  int error = 0;
  std::uint64_t size = 0;
  const platform::Profile::Load load = profile.load(path, error, size);
  wj_stats_config& facts = config.facts;
  facts.ini_load = ini_load_code(load);
  facts.ini_error = load == platform::Profile::Load::failed ? error : 0;
  put_text(facts.ini_path, path);
  facts.keys_in_file = keys_in_file(profile);
  warn_profile_unread(path, load, error, size);
  IgnoredLines lines{path, &facts};
  for_each_section_line(profile, &warn_ignored_line, &lines);
  config.sh_port =
      platform::read_profile_int(config_section, "WJ_UDP_PORT_SH", config.sh_port, profile);
  config.sz_port =
      platform::read_profile_int(config_section, "WJ_UDP_PORT_SZ", config.sz_port, profile);
  warn_port_zero(profile, "WJ_UDP_PORT_SH", config.sh_port);
  warn_port_zero(profile, "WJ_UDP_PORT_SZ", config.sz_port);
  config.receive_buffer =
      platform::read_profile_int(config_section, "WJ_UDP_RCVBUF", config.receive_buffer, profile);
  config.counters = platform::read_profile_int(config_section, "WJ_UDP_STATS", 1, profile) != 0;
  const std::int32_t ring =
      platform::read_profile_int(config_section, "WJ_UDP_RECORDER", 0, profile);
  if (ring < 0) {
    ACE_ERROR(
        (LM_WARNING, WJ_LOG_TAG "WJ_UDP_RECORDER=%d is negative: no flight recorder\n", ring));
    mark_key(facts.keys_refused, "WJ_UDP_RECORDER");
  } else {
    config.recorder_ring = static_cast<std::uint32_t>(ring);
  }
  if (config.recorder_ring != 0) {
    config.dump_limits.dump_bytes =
        read_mib(profile, "WJ_UDP_DUMP_MB", recorder::default_dump_mib, facts.keys_refused);
    config.dump_limits.folder_bytes =
        read_mib(profile, "WJ_UDP_DUMPS_MB", recorder::default_dumps_mib, facts.keys_refused);
  }
  config.log_bytes = read_mib(profile, "WJ_UDP_LOG_MB", log_default_mib, facts.keys_refused);
  config.sh_endpoint = receive::read_endpoint_keys(decode::Market::sh, config_section, profile);
  config.sz_endpoint = receive::read_endpoint_keys(decode::Market::sz, config_section, profile);
  config.log_dir =
      platform::read_folder_key(config_section, "WJ_UDP_LOG_DIR", profile, host_dir, "wjudp.log");
  config.stats_dir = platform::read_folder_key(config_section, "WJ_UDP_STATS_DIR", profile,
                                               host_dir, "wjudp.stats");
  config.dump_dir =
      platform::read_folder_key(config_section, "WJ_UDP_DUMP_DIR", profile, host_dir, "the dumps");
  note_folder_key(facts, "WJ_UDP_LOG_DIR", config.log_dir);
  note_folder_key(facts, "WJ_UDP_STATS_DIR", config.stats_dir);
  note_folder_key(facts, "WJ_UDP_DUMP_DIR", config.dump_dir);
  note_effective_values(config, host_dir);
  return config;
}

MarketReceivers::MarketReceivers(ACE_Proactor& proactor, ExtHqCallback callback,
                                 const char* host_dir)
    : proactor_(proactor), callback_(callback), host_dir_(host_dir) {}

int MarketReceivers::open(const ReceiverConfig& config) {
  counters_ = config.counters
                  ? stats::open_stats_file(config.stats_dir.or_plugin_dir(host_dir_), &config.facts)
                  : nullptr;

  for (const decode::Market market : {decode::Market::sh, decode::Market::sz}) {
    const bool sh = market == decode::Market::sh;
    std::optional<receive::WJ_UDP_Handler>& receiver = sh ? sh_ : sz_;
    const std::int32_t port = sh ? config.sh_port : config.sz_port;
    if (build_and_open(receiver, market, port, sh ? config.sh_endpoint : config.sz_endpoint,
                       config) == -1) {
      // Both markets close and no heartbeat follows: the file says why,
      // once both read as closed, so that no reader sees the end beside a
      // market still open.
      const receive::OpenFailure failure = receiver->open_failure();
      close();
      if (counters_ != nullptr)
        counters_->record_end(market, static_cast<std::uint32_t>(port) & 0xFFFFu, failure.error,
                              failure.reason);
      return -1;
    }
  }

  heartbeat_.emplace(counters_, std::initializer_list<stats::ReceiverCounters*>{&sh_->counters(),
                                                                                &sz_->counters()});
  heartbeat_->start(proactor_);
  recording_tick_.emplace(
      recorder::RecordingTick::MarketRecording{&sh_->recording(), &sh_->counters()},
      recorder::RecordingTick::MarketRecording{&sz_->recording(), &sz_->counters()});
  recording_tick_->start(proactor_);
  return 0;
}

int MarketReceivers::build_and_open(std::optional<receive::WJ_UDP_Handler>& receiver,
                                    decode::Market market, std::int32_t port,
                                    const receive::EndpointKeys& keys,
                                    const ReceiverConfig& config) {
  receiver.emplace(callback_, config.log_dir.or_plugin_dir(host_dir_), market);
  // One LogFile for the one file, so that its size is known to the byte.
  if (market == decode::Market::sh) {
    receiver->log().set_bound(config.log_bytes);
  } else {
    receiver->share_log(sh_->log());
  }
  receiver->counters().attach(counters_, market);
  receiver->use_batches(config.batches);
  if (port <= 0) return 0;
  receiver->recording().enable(config.dump_dir.or_plugin_dir(host_dir_), config.recorder_ring,
                               config.dump_limits);
  return open_market(*receiver, proactor_, market, port, config.receive_buffer, keys);
}

void MarketReceivers::close() {
  recording_tick_.reset();
  heartbeat_.reset();
  sz_.reset();
  sh_.reset();
}

void MarketReceivers::run_event_loop() {
  using Clock = receive::MarketEndpoint::Clock;
  receive::WJ_UDP_Handler& sh = *sh_;
  receive::WJ_UDP_Handler& sz = *sz_;
  bool failing = false;
  for (;;) {
    platform::receiver_lifetime::stop_here_if_ending();
    int result;
    const auto wait = loop_wait(sh, sz);
    if (wait != Clock::duration::max()) {
      // Rounded up, so that a due re-join is not polled for in a busy loop;
      // at most a minute, which any `long` holds in milliseconds.
      const auto ms = std::min<std::chrono::milliseconds>(
          std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::minutes(1));
      ACE_Time_Value timeout;
      timeout.msec(static_cast<long>(ms.count()));
      result = proactor_.handle_events(timeout);
      platform::receiver_lifetime::stop_here_if_ending();
      sh.retry_read();
      sz.retry_read();
      if (sh.rejoins() || sz.rejoins()) {
        const auto now = Clock::now();
        sh.rejoin_if_silent(now);
        sz.rejoin_if_silent(now);
      }
    } else {
      result = proactor_.handle_events();
    }
    if (result != -1) {
      failing = false;
      continue;
    }
    if (!failing) ACE_ERROR((LM_ERROR, WJ_LOG_TAG "%p\n", "ACE_Proactor::handle_events"));
    failing = true;
    platform::receiver_lifetime::pause_for(failure_pause);
  }
}

std::uintptr_t init_ext_hq(ExtHqCallback callback) {
  ACE::init();
  if (callback == nullptr) {
    // Nothing could ever be delivered: refuse rather than report a start.
    ACE_ERROR(
        (LM_ERROR, WJ_LOG_TAG "%s\n", "ZQT_InitExtHq: no callback given, receiver not started"));
    return platform::invalid_thread;
  }
  if (!prepare_process()) {
    ACE_ERROR((LM_ERROR, WJ_LOG_TAG "%s\n",
               "ZQT_InitExtHq: no ACE_Proactor could be made, receiver not started"));
    return platform::invalid_thread;
  }
  // Counted before it starts, so that an exit that begins at once waits for it.
  if (!platform::receiver_lifetime::begin_thread()) return platform::invalid_thread;
  const std::uintptr_t thread =
      platform::start_thread(&receiver_thread, reinterpret_cast<void*>(callback));
  if (thread == platform::invalid_thread) platform::receiver_lifetime::end_thread();
  return thread;
}

namespace {

// The receiver thread's work until it gives up on a failed open; while the
// process is ending it stops at its first gate.
void receive_feeds(ExtHqCallback callback) {
  platform::receiver_lifetime::stop_here_if_ending();
  char found_dir[platform::executable_path_size];
  // Unknown: no configuration file, no log. "" is the root directory.
  bool named = false;
  const char* host_dir = platform::find_plugin_directory(found_dir, &named) ? found_dir : nullptr;
  ReceiverConfig config = read_config(host_dir);
  if (host_dir != nullptr)
    config.facts.folder_from = named ? WJ_STATS_FOLDER_VARIABLE : WJ_STATS_FOLDER_HOST;
  MarketReceivers receivers(*receive::plugin_proactor(), callback, host_dir);
  if (receivers.open(config) == -1) return;
  receivers.run_event_loop();
}

}  // namespace

void receiver_thread(void* arg) {
  receive_feeds(reinterpret_cast<ExtHqCallback>(arg));
  // ACE's per-thread objects go while ACE is sure to be there; then the
  // thread is no longer counted.
  ACE_OS::cleanup_tss(0);
  platform::receiver_lifetime::end_thread();
}

}  // namespace wj
