/*
 * Passes jobs from submitting threads to one writer thread through a circular queue, whose slots
 * and counters are touched only under its mutex.
 */
#include "recorder/dump_writer.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace wj::recorder {
namespace {

struct Writer {
  std::mutex lock;
  std::condition_variable queued;
  bool started = false;
  std::shared_ptr<DumpJob> jobs[dump_queue_size];
  std::size_t first = 0;
  std::size_t count = 0;
};

// Built on first use and never destroyed (see dump_writer.h).
Writer& writer() {
  alignas(Writer) static unsigned char storage[sizeof(Writer)];
  static Writer* const built = new (storage) Writer;
  return *built;
}

void run_writer(void*) {
  Writer& w = writer();
  for (;;) {
    std::shared_ptr<DumpJob> job;
    {
      std::unique_lock<std::mutex> held(w.lock);
      w.queued.wait(held, [&w] { return w.count != 0; });
      // Moving empties the slot, and the lock ends with this block, so submitters never wait for a
      // file to be written.
      job = std::move(w.jobs[w.first]);
      w.first = (w.first + 1) % dump_queue_size;
      --w.count;
    }
    job->write_dump();
    // The last reference of a recorder that is gone: freed here.
    job.reset();
  }
}

}  // namespace

bool submit_dump(std::shared_ptr<DumpJob> job) {
  Writer& w = writer();
  {
    const std::lock_guard<std::mutex> guard(w.lock);
    if (w.count == dump_queue_size) return false;
    if (!w.started) {
      // Started under the lock, so two first submitters cannot start two threads. After a failure
      // `started` stays false and the next submission tries again.
      if (platform::start_thread(&run_writer, nullptr) == platform::invalid_thread) return false;
      w.started = true;
    }
    w.jobs[(w.first + w.count) % dump_queue_size] = std::move(job);
    ++w.count;
  }
  w.queued.notify_one();
  return true;
}

}  // namespace wj::recorder
