// The counters file's store, kept waiting while another process holds its
// lock. A host started beside a process that holds the lock (a second host
// in the folder, or anyone who may write it and made the lock file first)
// counts all the same in its own memory, tries the lock again at each
// publication, never waiting on it, and publishes from the moment it has
// it: the first file it makes carries every count since its start.
#ifndef WJ2RV_LEVEL2_STATS_STORE_KEEPER_H
#define WJ2RV_LEVEL2_STATS_STORE_KEEPER_H

#include <cstddef>

#include "platform/host_paths.h"

namespace wj::stats {

struct StatsStore;

class StoreKeeper {
 public:
  enum class Start { made, waiting, failed };

  StoreKeeper() = default;
  ~StoreKeeper();  // closes the store, giving up its lock
  StoreKeeper(const StoreKeeper&) = delete;
  StoreKeeper& operator=(const StoreKeeper&) = delete;

  // The first try, at `path`, from `block` (`size` bytes). waiting: another
  // process holds the lock; one LM_WARNING line says so, with the holder's
  // pid where the system tells it. failed: nothing logged, `reason` and the
  // system's error as make_stats_store left them; a path longer than
  // host_path_size - 1 bytes is not waited for.
  Start start(const char* path, const void* block, std::size_t size, const char*& reason);

  // The store. While it waits, the lock is tried again and, once free, the
  // store made from `block` (one LM_NOTICE line), `made` then set: `block`
  // is in the file already. Null while the lock is still held (no line), and
  // for good once a try failed for another reason (one LM_WARNING line, as
  // at the start).
  StatsStore* store(const void* block, std::size_t size, bool& made);

  bool waiting() const { return waiting_; }

 private:
  StatsStore* store_ = nullptr;
  bool waiting_ = false;
  char path_[platform::host_path_size] = {};
};

}  // namespace wj::stats

#endif
