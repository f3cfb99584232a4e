#include "stats/store_keeper.h"

#include <ace/Log_Msg.h>

#include <cstring>

#include "platform/log_tag.h"
#include "stats/stats_file.h"

namespace wj::stats {
namespace {

// The lock as an operator finds it: a file beside the counters on POSIX, a
// byte lock on the counters file itself on Windows.
#if defined(_WIN32)
constexpr const char* lock_name = "its lock";
#else
constexpr const char* lock_name = "wjudp.stats.lock";
#endif

}  // namespace

StoreKeeper::~StoreKeeper() { close_stats_store(store_); }

StoreKeeper::Start StoreKeeper::start(const char* path, const void* block, std::size_t size,
                                      const char*& reason) {
  bool held = false;
  store_ = make_stats_store(path, block, size, reason, &held);
  if (store_ != nullptr) return Start::made;
  const std::size_t length = std::strlen(path);
  if (!held || length >= sizeof path_) return Start::failed;
  std::memcpy(path_, path, length + 1);
  waiting_ = true;
  // Asked once, for this line: the holder is not looked for at each try.
  const std::int64_t holder = stats_lock_holder(path_);
  if (holder > 0) {
    ACE_ERROR((LM_WARNING,
               WJ_LOG_TAG
               "%s: another process holds %s (pid %d); counting meanwhile, published once it is "
               "let go\n",
               path_, lock_name, static_cast<int>(holder)));
  } else {
    ACE_ERROR((LM_WARNING,
               WJ_LOG_TAG
               "%s: another process holds %s (its pid cannot be told); counting meanwhile, "
               "published once it is let go\n",
               path_, lock_name));
  }
  return Start::waiting;
}

StatsStore* StoreKeeper::store(const void* block, std::size_t size, bool& made) {
  made = false;
  if (!waiting_) return store_;
  const char* reason = nullptr;
  bool held = false;
  store_ = make_stats_store(path_, block, size, reason, &held);
  if (store_ != nullptr) {
    waiting_ = false;
    made = true;
    ACE_ERROR((LM_NOTICE,
               WJ_LOG_TAG "%s: %s taken; counters published from now on, counted since the start\n",
               path_, lock_name));
    return store_;
  }
  if (held) return nullptr;
  // Something else stands in the way now: given up, as at the start.
  waiting_ = false;
  if (reason != nullptr) {
    ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%s: %s; receiving without counters\n", path_, reason));
  } else {
    ACE_ERROR((LM_WARNING, WJ_LOG_TAG "%p; receiving without counters\n", path_));
  }
  return nullptr;
}

}  // namespace wj::stats
