#include "recorder/flight_recorder.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/file_access.h"
#include "platform/held_files.h"
#include "platform/host_paths.h"
#include "platform/log_tag.h"
#include "platform/receiver_lifetime.h"
#include "recorder/datagram_ring.h"
#include "recorder/dump_comment.h"
#include "recorder/dump_files.h"
#include "recorder/dump_writer.h"
#include "recorder/pcapng_file.h"

namespace wj::recorder {
namespace {

const char* market_text(decode::Market market) {
  return market == decode::Market::sh ? "SH" : "SZ";
}

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t aftermath_wait_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(aftermath_wait).count();
constexpr std::int64_t per_kind_interval_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(per_kind_interval).count();

// Outcomes kept until the receiver takes them; a recorder has one dump at a
// time and takes its outcomes every second, so this never fills in practice
// (when it does, the oldest outcome goes).
constexpr std::size_t outcome_slots = 8;

// Seconds since 1970 of a time in ns, rounded down also before 1970.
std::int64_t whole_seconds(std::int64_t ns) {
  std::int64_t seconds = ns / ns_per_second;
  if (ns % ns_per_second < 0) --seconds;
  return seconds;
}

// A byte count as size_t, at most what size_t holds.
std::size_t clamped_size(std::uint64_t bytes) {
  return bytes < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(bytes)
                                                         : std::numeric_limits<std::size_t>::max();
}

// One dump never more than the folder may hold.
DumpLimits kept_limits(const DumpLimits& limits) {
  DumpLimits kept = limits;
  if (kept.dump_bytes > kept.folder_bytes) kept.dump_bytes = kept.folder_bytes;
  return kept;
}

}  // namespace

std::uint64_t ring_memory(std::uint32_t ring, const DumpLimits& limits) {
  const std::size_t entries = std::size_t{ring < max_ring ? ring : max_ring} + aftermath_datagrams;
  return entries * sizeof(RingEntry) +
         ring_byte_limit(entries, clamped_size(kept_limits(limits).dump_bytes));
}

// The receiver thread owns everything here except while a dump is with the
// writer: from the handover until the writer sets `returned`, the dump's
// ring and the dump's description belong to the writer thread.
struct MarketRecorder::State final : DumpJob, std::enable_shared_from_this<MarketRecorder::State> {
  enum class Phase { idle, aftermath, writing };

  decode::Market market = decode::Market::sh;
  std::uint32_t ring = 0;
  DumpLimits limits;
  bool has_dir = false;
  char host_dir[platform::executable_path_size] = {};

  DatagramRing rings[2];
  int active = 0;  // the ring recorded into; the other is the spare or the dump's

  // Per trigger kind: whether it dumped yet, and when it last did.
  bool dumped[trigger_kinds] = {};
  std::int64_t last_dump_ns[trigger_kinds] = {};

  Phase phase = Phase::idle;
  std::size_t aftermath_seen = 0;
  std::atomic<bool> returned{false};  // the writer is done with the dump

  // The dump: set on the receiver thread before the handover, read by the
  // writer after it.
  Trigger trigger = Trigger::operator_request;
  std::int64_t trigger_ns = 0;
  bool has_trigger_datagram = false;
  std::uint64_t trigger_number = 0;  // the triggering datagram's, in DatagramRing::pushed()
  char comment[dump_comment_size] = {};
  int dump_ring = 0;
  DumpContent content;
  std::uint64_t dump_bytes = 0;  // the file's size

  std::mutex outcome_lock;
  DumpOutcome outcomes[outcome_slots];
  std::size_t first_outcome = 0;
  std::size_t outcome_count = 0;

  DatagramRing& recording() { return rings[active]; }

  void reclaim() {
    if (phase == Phase::writing && returned.load(std::memory_order_acquire)) {
      returned.store(false, std::memory_order_relaxed);
      phase = Phase::idle;
    }
  }

  void start(Trigger kind, const char* log_line, std::int64_t now_ns) {
    const DatagramRing& r = recording();
    trigger = kind;
    trigger_ns = now_ns;
    has_trigger_datagram = kind != Trigger::operator_request && r.size() != 0;
    trigger_number = r.pushed() - 1;
    write_dump_comment(kind, log_line, comment, sizeof comment);
    aftermath_seen = 0;
    phase = Phase::aftermath;
    // An operator asks for the ring as it stands.
    if (!has_trigger_datagram) hand_over();
  }

  // The dump's frames: the last `ring` datagrams up to the trigger and the
  // aftermath (those the byte store still holds).
  void choose_frames() {
    const DatagramRing& r = recording();
    const std::uint64_t oldest = r.pushed() - r.size();
    std::uint64_t first = oldest;
    std::uint64_t end = r.pushed();
    bool trigger_held = false;
    if (has_trigger_datagram) {
      if (trigger_number + 1 > ring) first = trigger_number + 1 - ring;
      if (first < oldest) first = oldest;
      trigger_held = trigger_number >= oldest;
    } else if (end - oldest > ring) {
      first = end - ring;
    }
    content = DumpContent{};
    content.ring = &r;
    content.first = static_cast<std::size_t>(first - oldest);
    content.count = static_cast<std::size_t>(end - first);
    content.has_trigger = trigger_held;
    content.trigger = trigger_held ? static_cast<std::size_t>(trigger_number - oldest) : 0;
    content.comment = comment;
    content.interface_name = market == decode::Market::sh ? "wjudp-sh" : "wjudp-sz";
    fit_dump_limit();
  }

  // The newest frames that fit in limits.dump_bytes.
  void fit_dump_limit() {
    dump_bytes = pcapng_header_size(content);
    std::size_t kept = 0;
    while (kept < content.count) {
      const std::uint64_t frame =
          pcapng_frame_size(content, content.first + content.count - 1 - kept);
      if (dump_bytes + frame > limits.dump_bytes) break;
      dump_bytes += frame;
      ++kept;
    }
    content.first += content.count - kept;
    content.count = kept;
    if (content.has_trigger && content.trigger < content.first) {
      // Its frame is gone, and with it the comment it carried.
      content.has_trigger = false;
      content.trigger = 0;
    }
  }

  void hand_over();
  void write_dump() noexcept override;
  bool write_file(DumpOutcome& outcome);
  void add_outcome(const DumpOutcome& outcome);
};

// A warning from the writer thread; none once the process is ending, when
// ACE's logging may already be gone. A line under way when the exit begins
// is waited for by the stop hook, before ACE ends.
#define WJ_RECORDER_WARNING(...)                       \
  do {                                                 \
    if (platform::receiver_lifetime::enter_ace()) {    \
      ACE_ERROR((LM_WARNING, WJ_LOG_TAG __VA_ARGS__)); \
      platform::receiver_lifetime::leave_ace();        \
    }                                                  \
  } while (false)

namespace {

// Once per process: a symbolic link stands at a dump's name.
void warn_link_at(const char* path) {
  static constinit std::atomic<bool> warned{false};
  if (warned.exchange(true, std::memory_order_relaxed)) return;
  WJ_RECORDER_WARNING(
      "%s: a symbolic link, left alone; the dump takes its name with the process id\n", path);
}

}  // namespace

void MarketRecorder::State::hand_over() {
  choose_frames();
  recording().settle();
  dump_ring = active;
  active ^= 1;
  phase = Phase::writing;
  if (submit_dump(shared_from_this())) return;
  // No writer to take it: the dump is lost, the ring comes back at once.
  rings[dump_ring].clear();
  phase = Phase::idle;
  DumpOutcome outcome;
  add_outcome(outcome);
  ACE_ERROR((LM_WARNING,
             WJ_MARKET_LOG_TAG
             "%s flight recorder: no writer thread for the %s dump; not written\n",
             decode::market_tag(market), market_text(market), trigger_name(trigger)));
}

void MarketRecorder::State::write_dump() noexcept {
  DumpOutcome outcome;
  try {
    outcome.written = write_file(outcome);
  } catch (...) {
    // Memory ran short listing the directory or naming a reason.
    outcome.written = false;
    WJ_RECORDER_WARNING("%s flight recorder: out of memory writing %s; not written\n",
                        market_text(market), outcome.file_name);
  }
  // The ring back first: a receiver that sees the outcome may dump again.
  rings[dump_ring].clear();
  returned.store(true, std::memory_order_release);
  add_outcome(outcome);
}

bool MarketRecorder::State::write_file(DumpOutcome& outcome) {
  platform::LocalTime time{};
  if (!platform::local_time_of(whole_seconds(trigger_ns), time)) time = platform::local_time();
  const unsigned long self = platform::process_id();
  dump_file_name(market, time, trigger, outcome.file_name, sizeof outcome.file_name);
  char path[platform::executable_path_size + 1 + dump_name_size];
  char part_name[dump_name_size + 32];
  char part[sizeof path + 32];
  if (!has_dir || !platform::host_file_path(path, sizeof path, host_dir, outcome.file_name)) {
    WJ_RECORDER_WARNING(
        "%s: no path for it in the host directory; flight recorder dump not written\n",
        outcome.file_name);
    return false;
  }
  // Room for this dump within the folder's limit (the dump limit is never
  // more than the folder's).
  limit_dump_files(host_dir, max_dump_files - 1,
                   limits.folder_bytes > dump_bytes ? limits.folder_bytes - dump_bytes : 0);

  // Written under a name of its own and renamed when whole, so that whoever
  // watches the directory never opens a dump half written; the file limit
  // does not count such a name. Created new: a file or a link already there
  // is nobody's to write through. Another host of this process id (in
  // another pid namespace) may be writing the same dump's part: the next
  // part name is tried then.
  int open_error = 0;
  std::FILE* file = nullptr;
  for (unsigned attempt = 1; file == nullptr && attempt <= part_attempts; ++attempt) {
    if (!dump_part_name(outcome.file_name, self, attempt, part_name, sizeof part_name) ||
        !platform::host_file_path(part, sizeof part, host_dir, part_name)) {
      WJ_RECORDER_WARNING(
          "%s: no path for it in the host directory; flight recorder dump not written\n",
          outcome.file_name);
      return false;
    }
    file = platform::create_new_file(part, open_error);
    if (file == nullptr && open_error != EEXIST) break;
  }
  if (file == nullptr) {
    WJ_RECORDER_WARNING("%s: %s; flight recorder dump not written\n", path,
                        platform::file_error_text(open_error));
    return false;
  }
  // Held while it is written, so that no other host's sweep takes it for a
  // leftover. Where the file system cannot lock, the sweep's age test alone
  // keeps it.
  platform::hold_file(file);
  bool ok = write_pcapng(file, content);
  std::error_code error(ok ? 0 : errno, std::generic_category());
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error.assign(errno, std::generic_category());
  }
  if (ok) {
    int renamed = platform::rename_no_replace(part, path);
    // Another host's dump of this market, second and trigger has the name:
    // this one takes the name with its writer's id. A link someone put
    // there is left alone, and said once.
    if (renamed == EEXIST && platform::is_symbolic_link(path)) warn_link_at(path);
    if (renamed == EEXIST &&
        dump_file_name(market, time, trigger, outcome.file_name, sizeof outcome.file_name, self) &&
        platform::host_file_path(path, sizeof path, host_dir, outcome.file_name))
      renamed = platform::rename_no_replace(part, path);
    if (renamed == 0) return true;
    ok = false;
    error.assign(renamed, std::generic_category());
  }
  std::remove(part);
  WJ_RECORDER_WARNING("%s: %s; flight recorder dump not written\n", path, error.message().c_str());
  return false;
}

void MarketRecorder::State::add_outcome(const DumpOutcome& outcome) {
  const std::lock_guard<std::mutex> guard(outcome_lock);
  if (outcome_count == outcome_slots) {
    first_outcome = (first_outcome + 1) % outcome_slots;
    --outcome_count;
  }
  outcomes[(first_outcome + outcome_count) % outcome_slots] = outcome;
  ++outcome_count;
}

MarketRecorder::MarketRecorder(decode::Market market, const char* host_dir, std::uint32_t ring,
                               const DumpLimits& limits) {
  if (ring == 0) return;
  if (ring > max_ring) {
    ACE_ERROR((LM_WARNING,
               WJ_MARKET_LOG_TAG
               "WJ_UDP_RECORDER=%u is more than %u: the %s recorder keeps %u datagrams\n",
               decode::market_tag(market), static_cast<unsigned>(ring),
               static_cast<unsigned>(max_ring), market_text(market),
               static_cast<unsigned>(max_ring)));
    ring = max_ring;
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
  } catch (...) {
  }
  const std::size_t entries = std::size_t{ring} + aftermath_datagrams;
  const std::size_t byte_limit = clamped_size(kept_limits(limits).dump_bytes);
  if (state == nullptr || !state->rings[0].allocate(entries, byte_limit) ||
      !state->rings[1].allocate(entries, byte_limit)) {
    ACE_ERROR((LM_WARNING,
               WJ_MARKET_LOG_TAG
               "WJ_UDP_RECORDER=%u: no memory for the %s recorder's rings; not recording\n",
               decode::market_tag(market), static_cast<unsigned>(ring), market_text(market)));
    return;
  }
  state->market = market;
  state->ring = ring;
  state->limits = kept_limits(limits);
  if (host_dir != nullptr && std::strlen(host_dir) < sizeof state->host_dir) {
    std::strcpy(state->host_dir, host_dir);
    state->has_dir = true;
  }
  state_ = std::move(state);
}

// A dump with the writer keeps the state alive until it is written.
MarketRecorder::~MarketRecorder() = default;

bool MarketRecorder::enabled() const { return state_ != nullptr; }

std::uint32_t MarketRecorder::ring() const { return state_ != nullptr ? state_->ring : 0; }

void MarketRecorder::record(const Arrival& arrival) {
  if (state_ == nullptr) return;
  State& s = *state_;
  s.recording().push(arrival);
  if (s.phase == State::Phase::aftermath && ++s.aftermath_seen >= aftermath_datagrams)
    s.hand_over();
}

TriggerOutcome MarketRecorder::trigger(Trigger trigger, const char* log_line, std::int64_t now_ns) {
  if (state_ == nullptr) return {TriggerRefusal::off, 0};
  State& s = *state_;
  s.reclaim();
  // One dump at a time: a trigger while a dump waits for its aftermath or is
  // being written starts none (nor counts as its kind's dump), so a storm of
  // faults costs no more than the one dump under way.
  if (s.phase != State::Phase::idle) return {TriggerRefusal::pending, 0};
  const auto kind = static_cast<std::size_t>(trigger);
  if (kind >= trigger_kinds) return {TriggerRefusal::off, 0};
  // A wall clock set back does not silence a kind for longer.
  const std::int64_t since = now_ns - s.last_dump_ns[kind];
  if (s.dumped[kind] && since >= 0 && since < per_kind_interval_ns)
    return {TriggerRefusal::too_soon, s.last_dump_ns[kind] + per_kind_interval_ns};
  s.dumped[kind] = true;
  s.last_dump_ns[kind] = now_ns;
  s.start(trigger, log_line, now_ns);
  return {};
}

void MarketRecorder::tick(std::int64_t now_ns) {
  if (state_ == nullptr) return;
  State& s = *state_;
  s.reclaim();
  if (s.phase != State::Phase::aftermath) return;
  const std::int64_t waited = now_ns - s.trigger_ns;
  // A clock set back cannot measure the wait: it is over too.
  if (waited >= aftermath_wait_ns || waited < 0) s.hand_over();
}

bool MarketRecorder::take_outcome(DumpOutcome& outcome) {
  if (state_ == nullptr) return false;
  State& s = *state_;
  const std::lock_guard<std::mutex> guard(s.outcome_lock);
  if (s.outcome_count == 0) return false;
  outcome = s.outcomes[s.first_outcome];
  s.first_outcome = (s.first_outcome + 1) % outcome_slots;
  --s.outcome_count;
  return true;
}

}  // namespace wj::recorder
