// The recorders' writer: one thread for the whole process, started when the
// first dump is handed over, that writes the dumps one after another.
//
// Its queue and thread live for the rest of the process and are never
// destroyed: the process may end while a dump is being written, and nothing
// may be destroyed under the thread at exit. A job stays alive through the
// shared_ptr the queue holds, however soon its recorder goes.
#ifndef WJ2RV_LEVEL2_RECORDER_DUMP_WRITER_H
#define WJ2RV_LEVEL2_RECORDER_DUMP_WRITER_H

#include <cstddef>
#include <memory>

namespace wj::recorder {

class DumpJob {
 public:
  virtual ~DumpJob() = default;
  // Runs on the writer thread; must not throw.
  virtual void write_dump() noexcept = 0;
};

// Dumps waiting at most; each recorder has at most one waiting or being
// written.
inline constexpr std::size_t dump_queue_size = 64;

// Queues `job` for the writer thread, starting it if it does not run yet.
// False, with nothing queued, when no thread could be started or the queue
// is full.
bool submit_dump(std::shared_ptr<DumpJob> job);

}  // namespace wj::recorder

#endif
