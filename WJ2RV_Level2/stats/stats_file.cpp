#include "stats/stats_file.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "library_version.h"
#include "platform/host_paths.h"
#include "platform/log_tag.h"
#include "platform/platform.h"
#include "platform/wall_clock.h"
#include "stats/counter_cells.h"

namespace wj::stats {
namespace {

// made and failed are final: no path leads back to not_made, so the making is tried once per
// process.
enum State : int { not_made, making, made, failed };

// Constant-initialised: usable from any receiver thread, no load-time code.
constinit std::atomic<int> file_state{not_made};
constinit std::atomic<StatsFile*> the_file{nullptr};

}  // namespace

void write_stats_header(void* memory, std::int64_t pid, std::int64_t now_ns,
                        const wj_stats_config* config) noexcept {
  auto* h = static_cast<wj_stats_header*>(memory);
  h->layout_version = WJ_STATS_LAYOUT_VERSION;
  h->header_size = sizeof(wj_stats_header);
  h->file_size = WJ_STATS_FILE_SIZE;
  h->market_count = WJ_STATS_MARKETS;
  h->market_block_size = sizeof(wj_stats_market);
  h->buckets = WJ_STATS_BUCKETS;
#if defined(_WIN32)
  h->writer_platform = WJ_STATS_WRITER_WINDOWS;
#else
  h->writer_platform = WJ_STATS_WRITER_LINUX;
#endif
  h->pid = pid;
  static_assert(sizeof library_version <= sizeof h->library_version);
  std::memcpy(h->library_version, library_version, sizeof library_version);
  h->start_ns = now_ns;
  // Before any reader or publisher sees the memory, and never changed: no
  // publication carries half of it.
  if (config != nullptr) std::memcpy(&h->config, config, sizeof h->config);
  store(h->heartbeat_ns, now_ns);
  auto* markets = reinterpret_cast<wj_stats_market*>(h + 1);
  for (unsigned m = 0; m < WJ_STATS_MARKETS; ++m) {
#if defined(__linux__)
    store(markets[m].kernel_drops, std::int64_t{0});
#else
    store(markets[m].kernel_drops, std::int64_t{-1});
#endif
  }
  std::atomic_ref<std::uint64_t>(h->magic).store(WJ_STATS_MAGIC, std::memory_order_release);
}

StatsFile::StatsFile(std::uint64_t* memory, std::uint64_t* copy)
    : header_(reinterpret_cast<wj_stats_header*>(memory)),
      markets_(reinterpret_cast<wj_stats_market*>(header_ + 1)),
      copy_(copy) {}

StatsFile* StatsFile::open(const char* path, const wj_stats_config* config) {
  for (;;) {
    int state = file_state.load(std::memory_order_acquire);
    if (state == made) return the_file.load(std::memory_order_acquire);
    if (state == failed) return nullptr;
    if (state == making) {
      // Another receiver thread is making it: a moment at start-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (file_state.compare_exchange_strong(state, making, std::memory_order_acq_rel)) break;
  }
  // The counters and the copy published of them; kept, like the file, until
  // the process ends.
  constexpr std::size_t words = WJ_STATS_FILE_SIZE / sizeof(std::uint64_t);
  static_assert(WJ_STATS_FILE_SIZE % sizeof(std::uint64_t) == 0);
  std::unique_ptr<std::uint64_t[]> memory(new (std::nothrow) std::uint64_t[words]());
  std::unique_ptr<std::uint64_t[]> copy(new (std::nothrow) std::uint64_t[words]());
  const char* reason = nullptr;
  std::unique_ptr<StatsFile> file(memory != nullptr && copy != nullptr
                                      ? new (std::nothrow) StatsFile(memory.get(), copy.get())
                                      : nullptr);
  StoreKeeper::Start started = StoreKeeper::Start::failed;
  if (file != nullptr) {
    write_stats_header(memory.get(), own_process_id(), platform::wall_clock_ns(), config);
    started = file->keeper_.start(path, memory.get(), WJ_STATS_FILE_SIZE, reason);
  } else {
    errno = ENOMEM;
  }
  if (started == StoreKeeper::Start::failed) {
    if (reason != nullptr) {
      ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: %s; receiving without counters\n", path, reason));
    } else {
      ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%p; receiving without counters\n", path));
    }
    file_state.store(failed, std::memory_order_release);
    return nullptr;
  }
  // Made: the file owns its counters and their copy, for the process's life.
  memory.release();
  copy.release();
  the_file.store(file.get(), std::memory_order_release);
  file_state.store(made, std::memory_order_release);
  return file.release();
}

void StatsFile::publish(bool renew) {
  constexpr std::size_t words = WJ_STATS_FILE_SIZE / sizeof(std::uint64_t);
  const std::lock_guard<std::mutex> lock(publishing_);
  auto* cells = reinterpret_cast<const std::uint64_t*>(header_);
  for (std::size_t i = 0; i < words; ++i) copy_[i] = load(cells[i]);
  std::uint64_t requests[WJ_STATS_MARKETS];
  for (unsigned m = 0; m < WJ_STATS_MARKETS; ++m) requests[m] = load(header_->dump_request[m]);
  // A store made just now holds this very copy; none yet: the lock is
  // still another process's, or the file given up.
  bool made = false;
  if (StatsStore* store = keeper_.store(copy_, WJ_STATS_FILE_SIZE, made); store != nullptr && !made)
    publish_stats(*store, copy_, WJ_STATS_FILE_SIZE, requests, renew);
  // Only here are the requests written: every publisher holds the lock.
  for (unsigned m = 0; m < WJ_STATS_MARKETS; ++m) store(header_->dump_request[m], requests[m]);
}

StatsFile* open_stats_file(const char* host_dir, const wj_stats_config* config) {
  char path[platform::host_path_size];
  if (host_dir == nullptr || !platform::host_file_path(path, sizeof path, host_dir, "wjudp.stats"))
    return nullptr;
  return StatsFile::open(path, config);
}

bool StatsFile::claim_market(decode::Market m, const void* owner) {
  const void* none = nullptr;
  const std::size_t i = m == decode::Market::sh ? 0 : 1;
  if (!market_owner_[i].compare_exchange_strong(none, owner, std::memory_order_acq_rel))
    return false;
  wj_stats_market& block = markets_[i];
  // A new owner's socket starts its counts afresh; cell by cell, so that a
  // reader never sees half a word.
  auto* cells = reinterpret_cast<std::uint64_t*>(&block);
  for (std::size_t c = 0; c < sizeof block / sizeof *cells; ++c) store(cells[c], std::uint64_t{0});
#if !defined(__linux__)
  store(block.kernel_drops, std::int64_t{-1});
#endif
  return true;
}

void StatsFile::release_market(decode::Market m, const void* owner) {
  const std::size_t i = m == decode::Market::sh ? 0 : 1;
  if (market_owner_[i].load(std::memory_order_acquire) != owner) return;
  store(markets_[i].open, std::uint64_t{0});
  market_owner_[i].store(nullptr, std::memory_order_release);
  publish(false);
}

bool StatsFile::claim_heartbeat(const void* owner) {
  const void* none = nullptr;
  if (heartbeat_owner_.compare_exchange_strong(none, owner, std::memory_order_acq_rel)) {
    // A receiver beats again: an earlier one's end is no longer the news.
    store(header_->ended_ns, std::int64_t{0});
    return true;
  }
  return none == owner;
}

void StatsFile::record_end(decode::Market market, std::uint32_t port, int error,
                           const char* reason) {
  static_assert(offsetof(wj_stats_header, ended_reason) % 8 == 0, "stored in words");
  store(header_->ended_market, std::uint64_t{market == decode::Market::sh ? 1u : 2u});
  store(header_->ended_port, std::uint64_t{port});
  store(header_->ended_error, std::int64_t{error});
  store_text(header_->ended_reason, reason != nullptr ? reason : "");
  std::atomic_ref<std::int64_t>(header_->ended_ns)
      .store(platform::wall_clock_ns(), std::memory_order_release);
  publish(false);
}

void StatsFile::release_heartbeat(const void* owner) {
  // A copy, because a failed exchange overwrites it; a caller that is not the holder releases
  // nothing.
  const void* expected = owner;
  heartbeat_owner_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace wj::stats
