// ace_host: a host that is an ACE program itself, as many quote servers are.
// It makes ACE's Proactor singleton and uses it on a thread of its own: a
// 50 ms repeating timer and a UDP read on a loopback port of its own, both
// dispatched there by ACE_Proactor::instance()->handle_events on every pass
// (or by ACE_Proactor::run_event_loop()). Then it loads the plug-in, calls
// ZQT_InitExtHq and, while the plug-in runs, sends a datagram to its own
// port every 20 ms. It says what it saw and ends the way it is told.
//
//   ace_host PLUGIN|- RUN_MS CALLBACK_SLEEP_MS END [SINGLETON [LOOP]]
//
//   END        return; exit; fini (ACE::init() before the entry, ACE::fini()
//              at the end, then return); object_manager (ends
//              ACE_Object_Manager itself, then returns)
//   SINGLETON  before (made before the entry; the default), after (made
//              after the entry returned), never (no Proactor of the host's)
//   LOOP       handle_events (the default) or run_event_loop
//
// Its line on standard error, before it ends:
//   ace_host: N deliveries; on_receiver=N on_host_loop=N elsewhere=N
//   timer_fires=N timer_expected=N own_datagrams=N/N own_on_loop=N
//   singleton=kept|replaced|none|made
// where timer_fires counts the fires from the entry's return until RUN_MS
// later, and on_receiver the deliveries on the thread the entry returned.
//
// Exit status: 0; 2 the plug-in could not be loaded; 3 the entry started no
// thread; 4 the host's own ACE set-up failed; 5 a callback ran after exit
// began; 6 a callback ran on another thread than the receiver's; 7 the
// singleton is not what the host left there; 8 a datagram of the host's own
// was lost or dispatched on another thread than the host's loop.
#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/Message_Block.h>
#include <ace/Object_Manager.h>
#include <ace/Proactor.h>
#include <ace/SOCK_Dgram.h>
#if !defined(_WIN32)
#include <ace/POSIX_Proactor.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "wj2rv_level2.h"

namespace {

using namespace std::chrono_literals;
using Init_Fn = uintptr_t (*)(ExtHqCallback);

// A thread's identity, comparable with the one the entry returns.
using ThreadKey = std::uint64_t;

ThreadKey current_thread() {
#if defined(_WIN32)
  return ::GetCurrentThreadId();
#else
  return static_cast<ThreadKey>(::pthread_self());
#endif
}

ThreadKey thread_of_handle(uintptr_t handle) {
#if defined(_WIN32)
  return ::GetThreadId(reinterpret_cast<HANDLE>(handle));
#else
  return static_cast<ThreadKey>(handle);
#endif
}

std::atomic<bool> exiting{false};
int callback_sleep_ms = 0;
std::atomic<ThreadKey> host_loop_thread{0};

// Deliveries by the thread they ran on.
std::mutex delivery_lock;
std::map<ThreadKey, long> deliveries_by_thread;

void on_exit_begun() { exiting = true; }

void on_records(const ExtHqRecord*, int, int) {
  if (exiting) std::_Exit(5);
  {
    const std::lock_guard<std::mutex> guard(delivery_lock);
    ++deliveries_by_thread[current_thread()];
  }
  if (callback_sleep_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(callback_sleep_ms));
}

// The host's repeating timer.
class HostTimer : public ACE_Handler {
 public:
  void handle_time_out(const ACE_Time_Value&, const void*) override { ++fires; }
  std::atomic<long> fires{0};
};

// The host's own datagrams: one read outstanding, the next issued from each
// completion until `stopping`.
class HostReader : public ACE_Handler {
 public:
  int open(ACE_Proactor& proactor) {
    if (socket_.open(ACE_INET_Addr(u_short{0}, "127.0.0.1")) == -1) return -1;
    if (socket_.get_local_addr(local_) == -1) return -1;
    if (reader_.open(*this, socket_.get_handle(), nullptr, &proactor) == -1) return -1;
    return issue();
  }

  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override {
    result.message_block()->release();
    if (result.success() && result.bytes_transferred() > 0) {
      ++received;
      if (current_thread() == host_loop_thread.load()) ++on_loop;
    }
    if (stopping) {
      outstanding = false;
      return;
    }
    if (issue() == -1) outstanding = false;
  }

  const ACE_INET_Addr& local() const { return local_; }
  void close() { socket_.close(); }

  std::atomic<long> received{0};
  std::atomic<long> on_loop{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> outstanding{false};

 private:
  int issue() {
    auto* block = new ACE_Message_Block(2048);
    size_t bytes = 0;
    outstanding = true;
    if (reader_.recv(block, bytes, 0, PF_INET) == -1) {
      block->release();
      outstanding = false;
      return -1;
    }
    return 0;
  }

  ACE_SOCK_Dgram socket_;
  ACE_INET_Addr local_;
  ACE_Asynch_Read_Dgram reader_;
};

// The host's Proactor singleton, made as an ACE program on this platform
// makes it: ACE's default on Windows (IOCP); on Linux the aio_suspend
// proactor, the POSIX one that completes datagram reads.
ACE_Proactor* make_singleton() {
#if defined(_WIN32)
  return ACE_Proactor::instance();
#else
  ACE_Proactor::instance(new ACE_Proactor(new ACE_POSIX_AIOCB_Proactor(), true), true);
  return ACE_Proactor::instance();
#endif
}

Init_Fn load_entry(const char* path) {
#if defined(_WIN32)
  char own[MAX_PATH];
  if (std::strcmp(path, "-") == 0) {
    const DWORD n = ::GetModuleFileNameA(nullptr, own, static_cast<DWORD>(sizeof own));
    if (n == 0 || n >= sizeof own - 32) return nullptr;
    char* slash = std::strrchr(own, '\\');
    if (slash == nullptr) return nullptr;
    std::strcpy(slash + 1, "wj2rv_level2.dll");
    path = own;
  }
  HMODULE library = ::LoadLibraryA(path);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Init_Fn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library, "ZQT_InitExtHq")));
#else
  char own[4096];
  if (std::strcmp(path, "-") == 0) {
    const ssize_t n = ::readlink("/proc/self/exe", own, sizeof own - 32);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof own - 32) return nullptr;
    own[n] = '\0';
    char* slash = std::strrchr(own, '/');
    if (slash == nullptr) return nullptr;
    std::strcpy(slash + 1, "libwj2rv_level2.so");
    path = own;
  }
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "ace_host: %s\n", ::dlerror());
    return nullptr;
  }
  void* symbol = ::dlsym(library, "ZQT_InitExtHq");
  Init_Fn entry;
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
#endif
}

// The host's event loop, on a thread of its own.
class HostLoop {
 public:
  explicit HostLoop(bool run_event_loop) : run_event_loop_(run_event_loop) {}

  void start() {
    thread_ = std::thread([this] {
      host_loop_thread = current_thread();
      if (run_event_loop_) {
        ACE_Proactor::run_event_loop();
        return;
      }
      while (!stop_) {
        ACE_Time_Value pass(0, 10 * 1000);
        ACE_Proactor::instance()->handle_events(pass);
      }
    });
  }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (run_event_loop_) ACE_Proactor::end_event_loop();
    thread_.join();
  }

 private:
  bool run_event_loop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Singleton { before, after, never };

struct Options {
  const char* plugin = "-";
  int run_ms = 0;
  const char* end = "return";
  Singleton singleton = Singleton::before;
  bool run_event_loop = false;
};

bool parse(int argc, char** argv, Options& o) {
  if (argc < 5 || argc > 7) return false;
  o.plugin = argv[1];
  o.run_ms = std::atoi(argv[2]);
  callback_sleep_ms = std::atoi(argv[3]);
  o.end = argv[4];
  const std::string end = o.end;
  if (end != "return" && end != "exit" && end != "fini" && end != "object_manager") return false;
  if (argc > 5) {
    const std::string s = argv[5];
    if (s == "before") {
      o.singleton = Singleton::before;
    } else if (s == "after") {
      o.singleton = Singleton::after;
    } else if (s == "never") {
      o.singleton = Singleton::never;
    } else {
      return false;
    }
  }
  if (argc > 6) {
    const std::string l = argv[6];
    if (l != "handle_events" && l != "run_event_loop") return false;
    o.run_event_loop = l == "run_event_loop";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: ace_host PLUGIN|- RUN_MS CALLBACK_SLEEP_MS return|exit|fini|object_manager "
        "[before|after|never [handle_events|run_event_loop]]\n");
    return 2;
  }
  // Unbuffered, so that what was written is in the file however it ends.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::string end = o.end;
  if (end == "fini") ACE::init();

  HostTimer timer;
  HostReader reader;
  HostLoop loop(o.run_event_loop);
  ACE_Proactor* singleton = nullptr;
  // The host's Proactor: its timer, its read, its loop.
  auto use_proactor = [&]() -> bool {
    singleton = make_singleton();
    const char* failed = nullptr;
    if (singleton == nullptr) {
      failed = "no Proactor singleton";
    } else if (singleton->schedule_repeating_timer(timer, nullptr, ACE_Time_Value(0, 50 * 1000)) ==
               -1) {
      failed = "schedule_repeating_timer";
    } else if (reader.open(*singleton) == -1) {
      failed = "its own datagram read";
    }
    if (failed != nullptr) {
      std::fprintf(stderr, "ace_host: %s failed: %s\n", failed, std::strerror(errno));
      return false;
    }
    loop.start();
    return true;
  };
  if (o.singleton == Singleton::before && !use_proactor()) return 4;

  std::atexit(on_exit_begun);
  const Init_Fn init = load_entry(o.plugin);
  if (init == nullptr) {
    std::fprintf(stderr, "ace_host: the plug-in could not be loaded\n");
    return 2;
  }
  const uintptr_t receiver = init(on_records);
  if (receiver == ~uintptr_t{0}) {
    std::fprintf(stderr, "ace_host: ZQT_InitExtHq started no thread\n");
    return 3;
  }
  const ThreadKey receiver_thread = thread_of_handle(receiver);
  if (o.singleton == Singleton::after && !use_proactor()) return 4;

  // The plug-in runs; the host's own datagrams go to its own read.
  const long fires_at_entry = timer.fires;
  long sent = 0;
  ACE_SOCK_Dgram sender;
  const bool sending = singleton != nullptr && sender.open(ACE_INET_Addr(u_short{0})) == 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.run_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (sending && sender.send("host", 4, reader.local()) == 4) ++sent;
    std::this_thread::sleep_for(20ms);
  }
  const long fires = timer.fires - fires_at_entry;

  // The host's own end of its Proactor: the last datagram completes the
  // read outstanding, and no other is issued.
  if (singleton != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (reader.received < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    reader.stopping = true;
    if (sending) sender.send("last", 4, reader.local());
    while (reader.outstanding && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    singleton->cancel_timer(timer);
    loop.stop();
    reader.close();
  }
  sender.close();

  // Whose the singleton is now. A host that made none asks without making
  // one: it takes out whatever is there, and puts back what it found.
  ACE_Proactor* now = nullptr;
  if (singleton != nullptr) {
    now = ACE_Proactor::instance();
  } else {
    now = ACE_Proactor::instance(nullptr, false);
    if (now != nullptr) ACE_Proactor::instance(now, true);
  }
  const char* singleton_state = singleton == nullptr ? (now == nullptr ? "none" : "made")
                                                     : (now == singleton ? "kept" : "replaced");

  long deliveries = 0, on_receiver = 0, on_loop = 0, elsewhere = 0;
  {
    const std::lock_guard<std::mutex> guard(delivery_lock);
    for (const auto& [thread, n] : deliveries_by_thread) {
      deliveries += n;
      if (thread == receiver_thread) {
        on_receiver += n;
      } else if (singleton != nullptr && thread == host_loop_thread.load()) {
        on_loop += n;
      } else {
        elsewhere += n;
      }
    }
  }
  const long own = reader.received;
  std::fprintf(stderr,
               "ace_host: %ld deliveries; on_receiver=%ld on_host_loop=%ld elsewhere=%ld "
               "timer_fires=%ld timer_expected=%d own_datagrams=%ld/%ld own_on_loop=%ld "
               "singleton=%s\n",
               deliveries, on_receiver, on_loop, elsewhere, singleton != nullptr ? fires : 0L,
               singleton != nullptr ? o.run_ms / 50 : 0, own, sent, reader.on_loop.load(),
               singleton_state);

  int status = 0;
  if (on_receiver != deliveries) {
    status = 6;
  } else if (std::strcmp(singleton_state, "kept") != 0 &&
             std::strcmp(singleton_state, "none") != 0) {
    status = 7;
  } else if (own < sent || reader.on_loop < own) {
    status = 8;
  }
  // The singleton is dispatched by nobody from here on; ACE deletes it as
  // it finalises.
  if (end == "exit") std::exit(status);
  if (end == "fini") ACE::fini();
  if (end == "object_manager") ACE_Object_Manager::instance()->fini();
  return status;
}
