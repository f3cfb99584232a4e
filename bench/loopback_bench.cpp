// loopback_bench: the receiver end to end over loopback UDP, against the
// machine's limit.
//
// The parent process offers datagrams built by the feed encoder (a clock
// record of the moment, then book records, padded to the size asked for) at
// stepped rates to one receiver at a time, each in a child process of its own
// (this program run again with --receiver=KIND; see loopback_receiver.h). The
// child is pinned to one CPU, the sending threads to the others. A receiver's
// ladder of rates ends after two steps in a row lost datagrams. The whole
// ladder runs --runs times; the tables give medians and the spread.
//
// Measured: loss by offered rate and the zero-loss knee; CPU seconds of the
// receiver process per million datagrams (getrusage) at every step; send to
// callback latency at --latency-rates; both markets at once; market-open
// bursts. Results go to standard output and, with --out DIR, to
// DIR/results.md and DIR/loss.dat (for bench/plot_loss.gp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode/feed_decoder.h"
#include "decode/quote_record.h"
#include "decode/sh_records.h"
#include "decode/sys_clock.h"
#include "loopback_datagram.h"
#include "loopback_receiver.h"
#include "loopback_sender.h"
#include "platform/platform.h"
#include "receive/WJ_UDP_Handler.h"

namespace {

using bench::offer;
using bench::SendResult;
using wj::decode::Market;

// ---------------------------------------------------------------------------
// A receiver child, seen from the parent

std::uint16_t free_port() {
  // The port is left at zero, so bind lets the kernel choose one and getsockname reads the choice
  // back. The socket is closed before the return because only the number is wanted: it goes to a
  // child process on its command line.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer's size and overwrites it with the address's real length,
  // so it must be set beforehand.
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The reply to the "count" command, in the order the child prints it. The counts run on for the
// child's whole life, so callers subtract two readings to get one step's share.
struct Counts {
  std::uint64_t total = 0;
  std::uint64_t sh = 0;
  std::uint64_t sz = 0;
};

// Set by pin_receiver_apart before the first child is started and handed to each child as --cpu.
int receiver_cpu = -1;  // the CPU the children are pinned to; -1: none

// Owns one child process and the two pipes to it. The protocol is strict question and answer: one
// command line goes to the child's standard input and one line comes back from its standard
// output. A reply left unread would be taken for the answer to the next command, so all commands
// go through ask().
class Receiver {
 public:
  Receiver(const std::string& kind, int rcvbuf)
      : kind_(kind), port_(free_port()), sz_port_(kind == "markets" ? free_port() : 0) {
    int to_child[2];
    int from_child[2];
    // Both pipes must exist before the fork so that the two processes share them. Index 0 is the
    // reading end and index 1 the writing end.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      // The arguments are kept in named strings because execl takes bare pointers, which must stay
      // valid until the process image is replaced.
      const std::string a1 = "--receiver=" + kind;
      const std::string a2 = "--port=" + std::to_string(port_);
      const std::string a3 = "--sz-port=" + std::to_string(sz_port_);
      const std::string a4 = "--rcvbuf=" + std::to_string(rcvbuf);
      const std::string a5 = "--cpu=" + std::to_string(receiver_cpu);
      ::execl("/proc/self/exe", "loopback_bench", a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str(),
              a5.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _Exit leaves the stdio buffers copied from the parent
      // unflushed, so nothing the parent had pending is printed twice. The parent then reads end
      // of file and ready() is false.
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has just closed its copies of the child's ends. Had it kept the writing end of
    // from_child, a child that died would never show as end of file and read_line would wait for
    // ever.
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    // Blocks until the child prints its first line or ends. No datagram should be offered before
    // this, since the child's socket may not be open yet.
    ready_ = read_line() == "ready";
  }
  // The wait after SIGTERM reaps the child, so it is gone, with its socket and its load on the
  // pinned CPU, before the next receiver is started.
  ~Receiver() {
    std::fclose(to_);
    std::fclose(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same streams and signal the same process a second time.
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Zero unless the kind is "markets", the one kind that gets a second port.
  std::uint16_t sz_port() const { return sz_port_; }
  const std::string& kind() const { return kind_; }

  // A stream on a pipe is fully buffered, so without the flush the command would stay in this
  // process while read_line waits for an answer to it.
  std::string ask(const char* command) {
    std::fprintf(to_, "%s\n", command);
    std::fflush(to_);
    return read_line();
  }
  // An empty reply, as from a child that has ended, leaves all three counts at zero.
  Counts count() {
    std::istringstream in(ask("count"));
    Counts c;
    in >> c.total >> c.sh >> c.sz;
    return c;
  }
  // CPU time used so far, in microseconds. Only the difference between two readings says anything
  // about a step.
  std::uint64_t cpu_us() {
    std::istringstream in(ask("cpu"));
    std::uint64_t us = 0;
    in >> us;
    return us;
  }
  // The counts once they have stopped moving: 200 ms without a change, or 5 s.
  Counts settled_count() {
    Counts last = count();
    int still = 0;
    for (int i = 0; i < 50 && still < 2; ++i) {
      bench::sleep_ns(100'000'000);
      const Counts now = count();
      // Any movement starts the wait again. Totals of 10, 40, 40, 40 reset the streak on the first
      // poll and end the loop on the third. Only the total is compared, which covers both markets.
      still = now.total == last.total ? still + 1 : 0;
      last = now;
    }
    return last;
  }

 private:
  // End of file and read errors give an empty string, which is never equal to "ready" and parses
  // as no numbers. The line ending is cut off so that callers can compare the text directly.
  std::string read_line() {
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return {};
    return std::string(line, std::strcspn(line, "\r\n"));
  }

  std::string kind_;
  std::uint16_t port_;
  std::uint16_t sz_port_;
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::vector<double> rates{10000,   50000,   100000,  200000,  300000,  400000,
                            500000,  600000,  700000,  800000,  900000,  1000000,
                            1100000, 1200000, 1300000, 1400000, 1600000, 2000000};
  std::vector<std::size_t> sizes{1400, 4000};
  std::vector<std::string> receivers{"counted",     "plugin",          "recorded", "recvmmsg",
                                     "recv_decode", "recvmmsg_decode", "recv"};
  int runs = 3;
  double seconds = 1;
  // More senders than this contend with the receiver for the socket's queue
  // and lower the recvmmsg loop's knee on this machine.
  int threads = 6;
  int lossy_steps_to_stop = 2;
  double cpu_rate = 200000;
  std::vector<double> latency_rates{10000, 100000};
  double latency_seconds = 2;
  std::vector<std::uint64_t> bursts{1000, 5000, 20000};
  std::vector<std::size_t> burst_sizes{1400, 3700};
  int burst_threads = 1;
  int rcvbuf = wj::receive::default_receive_buffer;
  std::string out;
  bool smoke = false;
  bool quick = false;
};

// A short run of every part, for the smoke test: only that each part works.
void make_quick(Options& o) {
  // Applied after the whole command line has been read, so these values win over --rates, --runs
  // and the others set here. Sizes, receivers and thread counts stay as given.
  o.rates = {2000, 5000};
  o.runs = 1;
  o.seconds = 0.2;
  o.cpu_rate = 2000;
  o.latency_rates = {2000};
  o.latency_seconds = 0.2;
  o.bursts = {100};
  o.burst_sizes = {1400};
}

// Splits at commas and skips empty items, so "1400,,4000" gives two values. Numbers pass through
// stod even for integer lists: "1e6" is accepted, a fraction is cut off, and text that is no
// number throws.
template <class T>
std::vector<T> parse_list(const std::string& text) {
  std::vector<T> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    if constexpr (std::is_same_v<T, std::string>) {
      v.push_back(item);
    } else {
      v.push_back(static_cast<T>(std::stod(item)));
    }
  }
  return v;
}

// Shortens a rate for the tables: 1400000 becomes "1.4M", 200000 "200k" and 500 "500". %g drops
// trailing zeros and keeps six significant digits.
std::string format_rate(double r) {
  char text[32];
  if (r >= 1e6) {
    std::snprintf(text, sizeof text, "%gM", r / 1e6);
  } else if (r >= 1000) {
    std::snprintf(text, sizeof text, "%gk", r / 1000);
  } else {
    std::snprintf(text, sizeof text, "%g", r);
  }
  return text;
}

std::string fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// Takes its own copy because it sorts. With an even count the two middle values are averaged: 1,
// 3, 4, 10 gives 3.5. No values give NAN, which verdict() reports as "not measured".
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min–max)", or the one value, or "-".
std::string spread(const std::vector<double>& v, int digits, double scale = 1) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::string s = fixed(median(v) / scale, digits);
  // The range is added only when the values differ. Losses of 0, 0 and 0.5 at three digits read
  // "0.000 (0.000–0.500)", while three equal values read as one number.
  if (v.size() > 1 && *lo != *hi) {
    s += " (" + fixed(*lo / scale, digits) + "–" + fixed(*hi / scale, digits) + ")";
  }
  return s;
}

// Gives 0 when the file cannot be opened or does not start with a number.
int read_int_file(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

// Pins the children to the last CPU this process may use and this process
// (the senders) to the others; nothing when only one CPU is allowed.
void pin_receiver_apart() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return;
  // Searches downwards because the allowed set may have gaps: the highest number in it need not be
  // the CPU count less one.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    receiver_cpu = cpu;
    // The rest of the set becomes this process's own mask. Threads started later inherit it, which
    // is what keeps the senders off the receiver's CPU, so this has to run before any sender
    // starts.
    CPU_CLR(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    return;
  }
}

// ---------------------------------------------------------------------------
// The measurements

// One step of one receiver's ladder in one run.
struct Step {
  // False for steps the ladder never reached. Their other fields are still zero and would pass for
  // a step without loss, so every reader of a Step has to look here first.
  bool ran = false;
  double sent_per_s = 0;
  double loss = 0;             // % of the datagrams sent
  double cpu_per_million = 0;  // CPU seconds of the receiver per million datagrams received
};

// steps[run][size][receiver][rate]
using Ladders = std::vector<std::vector<std::vector<std::vector<Step>>>>;

// Limiting got to sent keeps the unsigned subtraction from wrapping when more arrived than this
// step sent: 100 sent and 103 received is 0 %. 200 sent and 150 received is 25 %, and nothing sent
// counts as no loss.
double loss_percent(std::uint64_t sent, std::uint64_t got) {
  if (sent == 0) return 0;
  return 100.0 * static_cast<double>(sent - std::min(got, sent)) / static_cast<double>(sent);
}

// Runs one receiver's ladder; false when it did not start.
bool run_ladder(const Options& o, std::size_t size, const std::string& kind,
                std::vector<Step>& steps) {
  // One child serves the whole ladder, so its counts and CPU time carry on from step to step and
  // every figure below is a difference.
  Receiver receiver(kind, o.rcvbuf);
  if (!receiver.ready()) {
    std::fprintf(stderr, "%s: receiver did not start\n", kind.c_str());
    return false;
  }
  const std::vector<char> d = bench::make_datagram(Market::sh, size, nullptr);
  int lossy_in_a_row = 0;
  // Climbs until the rates run out or enough lossy steps follow one another. With a stop after 2,
  // losses of 0, 0.1, 0, 0.2, 0.3 end the ladder after the fifth step; the steps beyond keep ran
  // == false.
  for (std::size_t k = 0; k < o.rates.size() && lossy_in_a_row < o.lossy_steps_to_stop; ++k) {
    // Waits for the counts to stand still first, or datagrams still queued from the step before
    // would be credited to this one.
    const std::uint64_t before = receiver.settled_count().total;
    const std::uint64_t cpu_before = receiver.cpu_us();
    // The duration ends this step and the datagram count is 0. The bursts and the smoke test do
    // the reverse, with no duration and a fixed count.
    const SendResult s =
        offer(receiver.port(), Market::sh, d, o.rates[k], o.seconds, 0, o.threads, 32);
    // Read before the CPU time, so that the work of emptying the socket's queue after the last
    // send is included in this step's CPU.
    const std::uint64_t got = receiver.settled_count().total - before;
    const std::uint64_t cpu = receiver.cpu_us() - cpu_before;
    Step& step = steps[k];
    step.ran = true;
    step.loss = loss_percent(s.sent, got);
    step.sent_per_s = static_cast<double>(s.sent) / s.seconds;
    // Microseconds per datagram and seconds per million datagrams are the same number: 500000 µs
    // over 200000 datagrams is 2.5 of either. With nothing received the figure is set to 0 to
    // avoid the division.
    step.cpu_per_million = got == 0 ? 0 : static_cast<double>(cpu) / static_cast<double>(got);
    // A single lost datagram makes the step lossy, and one step without loss clears the streak.
    lossy_in_a_row = step.loss > 0 ? lossy_in_a_row + 1 : 0;
    std::fprintf(stderr,
                 "%zu B %-8s offered %8.0f/s sent %8.0f/s received %" PRIu64 "/%" PRIu64
                 " loss %.3f%% cpu %.2f s/M\n",
                 size, kind.c_str(), o.rates[k], step.sent_per_s, got, s.sent, step.loss,
                 step.cpu_per_million);
  }
  return true;
}

// The highest rate of a ladder with zero loss (0: none), and the number of
// lossy steps below it.
struct Knee {
  double rate = 0;
  int lossy_below = 0;
};

Knee knee_of(const Options& o, const std::vector<Step>& steps) {
  Knee knee;
  for (std::size_t k = 0; k < o.rates.size(); ++k) {
    // Later rates overwrite earlier ones, so a lossy step in between does not end the search. With
    // 100k clean, 200k lossy and 300k clean the knee is 300k and lossy_below is 1.
    if (steps[k].ran && steps[k].loss == 0) knee.rate = o.rates[k];
  }
  // When no step was clean the knee is 0, no rate lies below it, and lossy_below stays 0 however
  // many steps lost datagrams.
  for (std::size_t k = 0; k < o.rates.size() && o.rates[k] < knee.rate; ++k) {
    if (steps[k].ran && steps[k].loss > 0) ++knee.lossy_below;
  }
  return knee;
}

// Returns the size of the list when the kind is not in it. Callers must compare the result with
// that size before using it as an index.
std::size_t receiver_index(const Options& o, const std::string& kind) {
  return static_cast<std::size_t>(std::find(o.receivers.begin(), o.receivers.end(), kind) -
                                  o.receivers.begin());
}

void write_loss_tables(std::ostream& md, const Options& o, const Ladders& ladders) {
  const std::size_t runs = ladders.size();
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    md << "### Loss by offered rate, " << o.sizes[si] << "-byte datagrams (% of sent; median of "
       << runs << " runs, (min–max) where they differ)\n\n| offered/s | sent/s (lowest) |";
    for (const auto& r : o.receivers) md << " " << r << " |";
    md << "\n|---:|---:|";
    for (std::size_t i = 0; i < o.receivers.size(); ++i) md << "---:|";
    md << "\n";
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      // The slowest sending over all receivers and runs at this rate, or -1 while no step has been
      // found. A rate that no ladder reached gets no row.
      double lowest = -1;
      std::string cells;
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        std::vector<double> losses;
        for (std::size_t run = 0; run < runs; ++run) {
          const Step& s = ladders[run][si][ri][k];
          if (!s.ran) continue;
          losses.push_back(s.loss);
          if (lowest < 0 || s.sent_per_s < lowest) lowest = s.sent_per_s;
        }
        cells += " " + spread(losses, 3);
        if (!losses.empty() && losses.size() < runs) cells += " †";
        cells += " |";
      }
      if (lowest < 0) continue;
      // The senders are judged by their slowest step: at 1000000/s offered, a lowest rate of
      // 960000/s is below 970000 and the row is marked as short.
      md << "| " << format_rate(o.rates[k]) << " | " << fixed(lowest, 0)
         << (lowest < 0.97 * o.rates[k] ? " (short)" : "") << " |" << cells << "\n";
    }
    md << "\n";
  }
  md << "A receiver's ladder ends after " << o.lossy_steps_to_stop
     << " lossy steps in a row; † marks a step not reached in every run. \"(short)\": "
        "the senders did not keep the offered rate (below 97 %).\n\n";

  md << "### Zero-loss knee: the highest offered rate without loss (run by run, median)\n\n"
        "| datagram | receiver | knee per run | median | lossy steps below it | / recvmmsg "
        "(median) |\n|---:|---|---|---:|---|---:|\n";
  const std::size_t base = receiver_index(o, "recvmmsg");
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    std::vector<double> base_knees;
    if (base < o.receivers.size()) {
      for (std::size_t run = 0; run < runs; ++run) {
        base_knees.push_back(knee_of(o, ladders[run][si][base]).rate);
      }
    }
    for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
      std::string each, below;
      std::vector<double> knees;
      for (std::size_t run = 0; run < runs; ++run) {
        const Knee k = knee_of(o, ladders[run][si][ri]);
        knees.push_back(k.rate);
        each += (run == 0 ? "" : " / ") + (k.rate == 0 ? "none" : format_rate(k.rate));
        below += (run == 0 ? "" : " / ") + std::to_string(k.lossy_below);
      }
      const double m = median(knees);
      // Without a recvmmsg receiver this is the median of nothing, NAN. Both NAN and a baseline
      // knee of 0 fail the test b > 0, so the ratio column shows "-" and no division by zero is
      // printed.
      const double b = median(base_knees);
      md << "| " << o.sizes[si] << " B | " << o.receivers[ri] << " | " << each << " | "
         << format_rate(m) << " | " << below << " | " << (b > 0 ? fixed(m / b, 2) : "-") << " |\n";
    }
  }
  md << "\n";
}

void write_cpu_table(std::ostream& md, const Options& o, const Ladders& ladders) {
  const std::size_t runs = ladders.size();
  md << "### CPU seconds of the receiver process per million datagrams (getrusage, user + "
        "system; median of "
     << runs << " runs; steps with loss in any run left out)\n\n| datagram | offered/s |";
  for (const auto& r : o.receivers) md << " " << r << " |";
  md << " plugin / recvmmsg |\n|---:|---:|";
  // One separator more than there are receivers, for the ratio column at the end.
  for (std::size_t i = 0; i <= o.receivers.size(); ++i) md << "---:|";
  md << "\n";
  const std::size_t plugin = receiver_index(o, "plugin");
  const std::size_t base = receiver_index(o, "recvmmsg");
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      // NAN stands for a receiver without a usable figure at this rate. It prints as "-" and keeps
      // the ratio column empty.
      std::vector<double> medians(o.receivers.size(), NAN);
      bool any = false;
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        std::vector<double> cpu;
        bool clean = true;
        for (std::size_t run = 0; run < runs; ++run) {
          const Step& s = ladders[run][si][ri][k];
          // One lossy or unreached run is enough to discard the receiver's figure at this rate.
          // The value is still collected below, but the list is used only if every run was clean.
          if (!s.ran || s.loss > 0) clean = false;
          cpu.push_back(s.cpu_per_million);
        }
        if (clean) {
          medians[ri] = median(cpu);
          any = true;
        }
      }
      if (!any) continue;
      md << "| " << o.sizes[si] << " B | " << format_rate(o.rates[k])
         << (o.rates[k] == o.cpu_rate ? " (target)" : "") << " |";
      for (double m : medians) md << " " << (std::isnan(m) ? "-" : fixed(m, 2)) << " |";
      // Both receivers must be in the list and both must have a figure. The index tests come first
      // because the reads after them rely on them.
      const bool both = plugin < medians.size() && base < medians.size() &&
                        !std::isnan(medians[plugin]) && !std::isnan(medians[base]);
      md << " " << (both ? fixed(medians[plugin] / medians[base], 2) : "-") << " |\n";
    }
  }
  md << "\n";
}

// ---------------------------------------------------------------------------
// The one-thread limit and the targets

void count_records(void* reads, const ExtHqRecord*, int count, int) {
  *static_cast<std::uint64_t*>(reads) += static_cast<std::uint64_t>(count);
}

// The decoder's time for the contents of datagram `d`, in µs: decode_packet
// with the market's table into a market state of its own, as decode_bench
// runs it, on the receiver's CPU. The median of nine timed rounds.
double decode_us(const std::vector<char>& d) {
  double result = NAN;
  std::thread([&] {
    if (receiver_cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(receiver_cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    auto state = std::make_unique<wj::decode::MarketState>();
    std::uint64_t records = 0;
    const wj::decode::DecodeContext context{wj::decode::make_sys_clock(wj::platform::local_time()),
                                            wj::decode::RecordSink{&count_records, &records},
                                            wj::decode::LogSink{}, *state, nullptr};
    constexpr int per_round = 20000;
    std::vector<double> rounds;
    for (int round = 0; round < 10; ++round) {
      const std::uint64_t start = bench::monotonic_ns();
      for (int i = 0; i < per_round; ++i) {
        wj::decode::decode_packet(wj::decode::sh_feed, d.data(), d.size(), context);
      }
      const std::uint64_t ns = bench::monotonic_ns() - start;
      if (round > 0) rounds.push_back(static_cast<double>(ns) / 1e3 / per_round);  // 0: warm-up
    }
    if (records > 0) result = median(rounds);
  }).join();
  return result;
}

// The median over runs of a receiver's CPU per datagram (µs) at offered rate
// k; NAN when a run lost datagrams there or did not reach it.
double clean_cpu_us(const Ladders& ladders, std::size_t si, std::size_t ri, std::size_t k) {
  // cpu_per_million is used unchanged as microseconds per datagram, since the two are numerically
  // equal.
  std::vector<double> cpu;
  for (const auto& run : ladders) {
    const Step& s = run[si][ri][k];
    if (!s.ran || s.loss > 0) return NAN;
    cpu.push_back(s.cpu_per_million);
  }
  return median(cpu);
}

std::vector<double> knees(const Options& o, const Ladders& ladders, std::size_t si,
                          std::size_t ri) {
  std::vector<double> v;
  // A run without any clean step adds 0, so it pulls the median down and is not skipped.
  for (const auto& run : ladders) v.push_back(knee_of(o, run[si][ri]).rate);
  return v;
}

// The recvmmsg loop's CPU per datagram at its knee (µs), run by run.
std::vector<double> cpu_at_knee(const Options& o, const Ladders& ladders, std::size_t si,
                                std::size_t ri) {
  std::vector<double> v;
  for (const auto& run : ladders) {
    const Knee knee = knee_of(o, run[si][ri]);
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      // Comparing doubles for equality is sound here because knee.rate was copied from this same
      // list. A run with no clean step has knee 0, matches none of the positive rates and adds
      // nothing; if all runs are like that, the median is NAN.
      if (o.rates[k] == knee.rate && run[si][ri][k].ran)
        v.push_back(run[si][ri][k].cpu_per_million);
    }
  }
  return v;
}

// "met" or by how much a figure misses its bound.
std::string verdict(double figure, double bound, bool at_most, int digits = 2) {
  // Has to come first: every comparison with NAN is false, so an absent figure would otherwise be
  // reported as a miss. For a present one, 0.83 against a lower bound of 0.85 reads "missed by
  // 0.020".
  if (std::isnan(figure)) return "not measured";
  const bool met = at_most ? figure <= bound : figure >= bound;
  if (met) return "**met**";
  // One digit more than the figure's, so that a near miss does not read 0.
  return "missed by " + fixed(std::fabs(figure - bound), digits + 1);
}

// The CPU costs per datagram, in microseconds, of the two jobs one thread cannot avoid. Either may
// be NAN, and then so is rate().
struct Limit {
  double recvmmsg_us = NAN;  // c_recvmmsg
  double decode_us = NAN;    // c_decode
  // Costs of 2.0 µs and 0.5 µs allow 1000000 / 2.5 = 400000 datagrams per second.
  double rate() const { return 1e6 / (recvmmsg_us + decode_us); }
};

// Latencies in microseconds. With samples at 0 nothing was measured and the zeros are no
// latencies; run_parent treats that as a failed run.
struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0;
  std::uint64_t samples = 0;
};

Percentiles measure_latency(const Options& o, const std::string& kind, double rate) {
  Percentiles p;
  Receiver receiver(kind, o.rcvbuf);
  if (!receiver.ready()) return p;
  const std::vector<char> d = bench::make_datagram(Market::sh, 1400, nullptr);
  offer(receiver.port(), Market::sh, d, rate, 0.3, 0, 1, 1);  // warm-up
  // The warm-up must have drained before sampling is switched on, or its datagrams would enter the
  // percentiles. In the same way lat_off is sent only after the measured datagrams have arrived.
  receiver.settled_count();
  receiver.ask("lat_on");
  offer(receiver.port(), Market::sh, d, rate, o.latency_seconds, 0, 1, 1);
  receiver.settled_count();
  receiver.ask("lat_off");
  // The reply holds the sample count and then three latencies in nanoseconds, which are divided by
  // 1000 below.
  std::istringstream in(receiver.ask("lat"));
  std::uint64_t p50 = 0, p99 = 0, p999 = 0;
  in >> p.samples >> p50 >> p99 >> p999;
  p.p50 = static_cast<double>(p50) / 1e3;
  p.p99 = static_cast<double>(p99) / 1e3;
  p.p999 = static_cast<double>(p999) / 1e3;
  std::fprintf(stderr, "latency %s at %.0f/s: %" PRIu64 " samples, %.1f / %.1f / %.1f us\n",
               kind.c_str(), rate, p.samples, p.p50, p.p99, p.p999);
  return p;
}

// The plug-in as it runs by default first; recv() is every latency's baseline.
const std::vector<std::string> latency_receivers{"counted", "plugin", "recv", "recvmmsg"};
constexpr std::size_t latency_baseline = 2;

// latency[run][rate][receiver]
using Latencies = std::vector<std::vector<std::vector<Percentiles>>>;

void write_latency_table(std::ostream& md, const Options& o, const Latencies& latencies) {
  md << "### Latency from send to callback, 1400-byte datagrams, one datagram per sendmmsg "
        "(µs; median of "
     << latencies.size() << " runs, (min–max))\n\n"
     << "| offered/s | receiver | samples (run 1) | p50 | p99 | p99.9 | p99 / recv() p99 |\n"
        "|---:|---|---:|---:|---:|---:|---:|\n";
  for (std::size_t li = 0; li < o.latency_rates.size(); ++li) {
    std::vector<double> base;
    for (const auto& run : latencies) base.push_back(run[li][latency_baseline].p99);
    for (std::size_t ri = 0; ri < latency_receivers.size(); ++ri) {
      std::vector<double> p50, p99, p999;
      for (const auto& run : latencies) {
        p50.push_back(run[li][ri].p50);
        p99.push_back(run[li][ri].p99);
        p999.push_back(run[li][ri].p999);
      }
      md << "| " << format_rate(o.latency_rates[li]) << " | " << latency_receivers[ri] << " | "
         << latencies[0][li][ri].samples << " | " << spread(p50, 1) << " | " << spread(p99, 1)
         << " | " << spread(p999, 1) << " | " << fixed(median(p99) / median(base), 2) << " |\n";
    }
  }
  md << "\n";
}

// Both markets at once: the plug-in's SH and SZ receivers on one event thread,
// each socket offered `rate`.
struct MarketsStep {
  // The rate offered to each of the two sockets, so the receiver is offered twice this in total.
  double rate = 0;
  double sh_loss = 0, sz_loss = 0;
  double fairness = 1;  // the lower market's delivered share over the higher's
};

MarketsStep run_markets(const Options& o, std::size_t size, double rate) {
  MarketsStep m;
  m.rate = rate;
  Receiver receiver("markets", o.rcvbuf);
  if (!receiver.ready()) return m;
  const std::vector<char> sh = bench::make_datagram(Market::sh, size, nullptr);
  const std::vector<char> sz = bench::make_datagram(Market::sz, size, nullptr);
  // The sending threads are split between the markets, 6 becoming 3 and 3. At least one is left
  // for each, so a setting of 1 still runs two.
  const int threads = std::max(1, o.threads / 2);
  const Counts before = receiver.settled_count();
  SendResult sent_sz;
  // SZ is offered from a second thread so that both markets send at the same time. sent_sz is
  // written there and may be read only after the join.
  std::thread sz_sender([&] {
    sent_sz = offer(receiver.sz_port(), Market::sz, sz, rate, o.seconds, 0, threads, 32);
  });
  const SendResult sent_sh =
      offer(receiver.port(), Market::sh, sh, rate, o.seconds, 0, threads, 32);
  sz_sender.join();
  const Counts after = receiver.settled_count();
  m.sh_loss = loss_percent(sent_sh.sent, after.sh - before.sh);
  m.sz_loss = loss_percent(sent_sz.sent, after.sz - before.sz);
  const double a = 100 - m.sh_loss, b = 100 - m.sz_loss;
  // Losses of 10 % and 28 % leave shares of 90 and 72, a fairness of 0.8. When neither market
  // delivered anything the value is 1, which avoids dividing zero by zero.
  m.fairness = std::max(a, b) <= 0 ? 1 : std::min(a, b) / std::max(a, b);
  std::fprintf(stderr,
               "markets %zu B at %.0f/s each: sent %.0f/s + %.0f/s, loss SH %.3f%% SZ %.3f%%\n",
               size, rate, static_cast<double>(sent_sh.sent) / sent_sh.seconds,
               static_cast<double>(sent_sz.sent) / sent_sz.seconds, m.sh_loss, m.sz_loss);
  return m;
}

void write_markets_table(std::ostream& md, const Options& o,
                         const std::vector<std::vector<std::vector<MarketsStep>>>& markets) {
  md << "### Both markets at once: SH and SZ receivers on one event thread, each socket "
        "offered the rate (loss %, median of "
     << markets.size()
     << " runs)\n\n| datagram | each socket /s | of the plugin's knee | SH loss | SZ loss | "
        "fairness (lower / higher share delivered) |\n|---:|---:|---:|---:|---:|---:|\n";
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    // Index 0 is the step at half the knee and index 1 the one at the knee, in the order
    // run_parent stores them.
    for (std::size_t j = 0; j < 2; ++j) {
      std::vector<double> sh, sz, fair, rate;
      for (const auto& run : markets) {
        sh.push_back(run[si][j].sh_loss);
        sz.push_back(run[si][j].sz_loss);
        fair.push_back(run[si][j].fairness);
        rate.push_back(run[si][j].rate);
      }
      md << "| " << o.sizes[si] << " B | " << spread(rate, 0) << " | " << (j == 0 ? "½" : "1")
         << " | " << spread(sh, 3) << " | " << spread(sz, 3) << " | " << spread(fair, 3) << " |\n";
    }
  }
  md << "\n";
}

// The bursts, each into the plug-in as it runs by default and into a recv()
// loop. Returns the datagrams the plug-in lost with the default request.
std::uint64_t write_bursts(std::ostream& md, const Options& o) {
  md << "### Market-open burst: datagrams lost of N sent back to back (" << o.burst_threads
     << " sending thread, sendmmsg of 64)\n\n| WJ_UDP_RCVBUF | datagram |";
  for (std::uint64_t n : o.bursts) md << " N=" << n << " counted | N=" << n << " recv() |";
  md << "\n|---:|---:|";
  for (std::size_t i = 0; i < o.bursts.size(); ++i) md << "---:|---:|";
  md << "\n";
  std::uint64_t lost_by_default = 0;
  for (const int rcvbuf : {0, o.rcvbuf}) {
    for (const std::size_t size : o.burst_sizes) {
      md << "| " << (rcvbuf == 0 ? std::string("0 (system default)") : std::to_string(rcvbuf))
         << " | " << size << " B |";
      Receiver plugin("counted", rcvbuf);
      Receiver plain("recv", rcvbuf);
      const std::vector<char> d = bench::make_datagram(Market::sh, size, nullptr);
      for (std::uint64_t n : o.bursts) {
        for (Receiver* r : {&plugin, &plain}) {
          if (!r->ready()) {
            md << " - |";
            if (r == &plugin && rcvbuf == o.rcvbuf) lost_by_default += n;
            continue;
          }
          const std::uint64_t before = r->settled_count().total;
          const SendResult s = offer(r->port(), Market::sh, d, 0, 0, n, o.burst_threads, 64);
          const std::uint64_t got = r->settled_count().total - before;
          const std::uint64_t lost = s.sent - std::min(got, s.sent);
          if (r == &plugin && rcvbuf == o.rcvbuf) lost_by_default += lost;
          md << " " << lost << " |";
          std::fprintf(stderr,
                       "burst rcvbuf=%d %zu B N=%" PRIu64 " %s: sent %" PRIu64
                       " in %.1f ms, lost %" PRIu64 "\n",
                       rcvbuf, size, n, r->kind().c_str(), s.sent, s.seconds * 1e3, lost);
        }
      }
      md << "\n";
    }
  }
  md << "\n";
  return lost_by_default;
}

// ---------------------------------------------------------------------------
// The targets, each judged against its reference in the same run

// The step of the ladder at offered rate `rate`; -1 for none (no knee).
int step_of(const Options& o, double rate) {
  for (std::size_t k = 0; k < o.rates.size(); ++k) {
    if (o.rates[k] == rate) return static_cast<int>(k);
  }
  return -1;
}

// Run by run, receiver a's CPU per datagram over receiver b's at offered
// rate k. Empty when either lost datagrams there (or did not reach it) in
// any run; `lossy` then says whose loss it was.
std::vector<double> cpu_ratios(const Ladders& ladders, std::size_t si, std::size_t a, std::size_t b,
                               std::size_t k, bool* a_lossy, bool* b_lossy) {
  std::vector<double> v;
  *a_lossy = *b_lossy = false;
  for (const auto& run : ladders) {
    const Step& x = run[si][a][k];
    const Step& y = run[si][b][k];
    if (!x.ran || x.loss > 0) *a_lossy = true;
    if (!y.ran || y.loss > 0) *b_lossy = true;
    if (y.cpu_per_million > 0) v.push_back(x.cpu_per_million / y.cpu_per_million);
  }
  if (*a_lossy || *b_lossy) v.clear();
  return v;
}

void write_limit(std::ostream& md, const Options& o, const Ladders& ladders,
                 const std::vector<double>& decode) {
  const std::size_t base = receiver_index(o, "recvmmsg");
  if (base >= o.receivers.size()) return;
  md << "### The one-thread limit: 1 / (c_recvmmsg + c_decode)\n\n"
        "c_recvmmsg: the recvmmsg loop's CPU per datagram at its knee (median of the runs); "
        "c_decode: the decoder's time for the datagram's contents on the receiver's CPU.\n\n"
        "| datagram | c_recvmmsg µs (runs) | c_decode µs | limit /s |\n|---:|---|---:|---:|\n";
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    Limit l;
    l.decode_us = decode[si];
    const std::vector<double> c = cpu_at_knee(o, ladders, si, base);
    l.recvmmsg_us = median(c);
    md << "| " << o.sizes[si] << " B | " << spread(c, 3) << " | " << fixed(l.decode_us, 3) << " | "
       << fixed(l.rate(), 0) << " |\n";
  }
  md << "\n";
}

// What the targets judge beside the ladders.
struct Extras {
  const Latencies* latencies = nullptr;
  const std::vector<std::vector<std::vector<MarketsStep>>>* markets = nullptr;
  std::uint64_t burst_lost = 0;
  bool bursts_ran = false;
};

// Lowest and highest CPU rates the per-rate targets are judged at.
constexpr double cpu_rates_from = 10000;
constexpr double cpu_rates_to = 400000;
// At most this much CPU per datagram over the recvmmsg + decode loop.
constexpr double cpu_bound = 1.10;
// What the counters and the recorder may each add, from this rate on.
constexpr double extra_bound = 1.05;
constexpr double extra_from = 100000;
// The lower market's delivered share over the higher's.
constexpr double fair_bound = 0.99;

void write_targets(std::ostream& md, const Options& o, const Ladders& ladders,
                   const Extras& extras) {
  const std::size_t n = o.receivers.size();
  const std::size_t counted = receiver_index(o, "counted");
  const std::size_t plugin = receiver_index(o, "plugin");
  const std::size_t recorded = receiver_index(o, "recorded");
  const std::size_t by_hand = receiver_index(o, "recv_decode");
  const std::size_t reference = receiver_index(o, "recvmmsg_decode");
  // The plug-in as it runs by default: with its counters.
  const std::size_t def = counted < n ? counted : plugin;
  const std::string ours_name = def < n ? o.receivers[def] : "counted";

  md << "### Targets, each against its reference in this run (medians of " << ladders.size()
     << " runs, (min–max) the runs' spread)\n\n| target | datagram | figure | verdict "
        "|\n|---|---:|---|---|\n";
  auto row = [&](const std::string& target, const std::string& size, const std::string& figure,
                 const std::string& result) {
    md << "| " << target << " | " << size << " | " << figure << " | " << result << " |\n";
  };
  auto size_text = [&](std::size_t si) { return std::to_string(o.sizes[si]) + " B"; };
  auto knee_text = [&](std::size_t si, std::size_t ri) {
    const std::vector<double> k = knees(o, ladders, si, ri);
    std::string each;
    for (std::size_t run = 0; run < k.size(); ++run) {
      each += (run == 0 ? "" : "/") + format_rate(k[run]);
    }
    return format_rate(median(k)) + " (" + each + ")";
  };
  // The median knee's step of the ladder (the median of the runs' steps).
  auto knee_step = [&](std::size_t si, std::size_t ri) {
    std::vector<double> steps;
    for (const double k : knees(o, ladders, si, ri)) steps.push_back(step_of(o, k));
    return median(steps);
  };
  auto missing = [&](const char* kind) {
    row(std::string("(needs the ") + kind + " receiver)", "-", "-", "not measured");
  };

  // CPU per datagram at every rate, against the recvmmsg + decode loop and
  // against the recv() + decode loop.
  struct CpuTarget {
    std::size_t against;
    const char* kind;
    double bound;
    bool strictly_below;
  };
  for (const CpuTarget& t : {CpuTarget{reference, "recvmmsg_decode", cpu_bound, false},
                             CpuTarget{by_hand, "recv_decode", 1.0, true}}) {
    if (def >= n || t.against >= n) {
      missing(t.kind);
      continue;
    }
    const std::string target = t.strictly_below
                                   ? "CPU/datagram below " + std::string(t.kind) + "'s"
                                   : "CPU/datagram ≤ " + fixed(t.bound, 2) + " × " + t.kind + "'s";
    for (std::size_t si = 0; si < o.sizes.size(); ++si) {
      for (std::size_t k = 0; k < o.rates.size(); ++k) {
        if (o.rates[k] < cpu_rates_from || o.rates[k] > cpu_rates_to) continue;
        bool ours_lossy = false, theirs_lossy = false;
        const std::vector<double> r =
            cpu_ratios(ladders, si, def, t.against, k, &ours_lossy, &theirs_lossy);
        const std::string name =
            target + " at " + format_rate(o.rates[k]) + "/s (" + ours_name + ")";
        if (ours_lossy) {
          row(name, size_text(si), ours_name + " lost datagrams here", "missed: loss");
          continue;
        }
        if (theirs_lossy) {
          row(name, size_text(si), std::string(t.kind) + " lost datagrams here",
              "not judged: the reference lost datagrams");
          continue;
        }
        const double m = median(r);
        const std::string figure = fixed(clean_cpu_us(ladders, si, def, k), 2) + " / " +
                                   fixed(clean_cpu_us(ladders, si, t.against, k), 2) +
                                   " µs, ratio " + spread(r, 3);
        const bool met = t.strictly_below ? m < t.bound : m <= t.bound;
        row(name, size_text(si), figure, met ? "**met**" : "missed by " + fixed(m - t.bound, 3));
      }
    }
  }

  // The knee: at or above recv() + decode's, within one step of recvmmsg +
  // decode's.
  for (std::size_t si = 0; si < o.sizes.size() && def < n; ++si) {
    if (by_hand < n) {
      const double ours = median(knees(o, ladders, si, def));
      const double theirs = median(knees(o, ladders, si, by_hand));
      row("knee ≥ recv_decode's (" + ours_name + ")", size_text(si),
          knee_text(si, def) + " against " + knee_text(si, by_hand),
          ours >= theirs ? "**met**" : "missed by " + format_rate(theirs - ours));
    } else {
      missing("recv_decode");
    }
    if (reference < n) {
      const double behind = knee_step(si, reference) - knee_step(si, def);
      row("knee within one step of recvmmsg_decode's (" + ours_name + ")", size_text(si),
          knee_text(si, def) + " against " + knee_text(si, reference) + ": " + fixed(behind, 1) +
              " steps behind",
          behind <= 1 ? "**met**" : "missed by " + fixed(behind - 1, 1) + " steps");
    } else {
      missing("recvmmsg_decode");
    }
  }

  // What the recorder adds over the counters, and the counters over none.
  struct Extra {
    std::size_t with, without;
    const char* what;
  };
  for (const Extra& e :
       {Extra{recorded, counted, "recorder (ring 1024)"}, Extra{counted, plugin, "the counters"}}) {
    if (e.with >= n || e.without >= n) continue;
    for (std::size_t si = 0; si < o.sizes.size(); ++si) {
      std::vector<double> medians, all;
      std::string at;
      for (std::size_t k = 0; k < o.rates.size(); ++k) {
        if (o.rates[k] < extra_from) continue;
        bool a_lossy = false, b_lossy = false;
        const std::vector<double> r =
            cpu_ratios(ladders, si, e.with, e.without, k, &a_lossy, &b_lossy);
        if (r.empty()) continue;
        medians.push_back(median(r));
        all.insert(all.end(), r.begin(), r.end());
        at += (at.empty() ? "" : ", ") + fixed(median(r), 3) + " at " + format_rate(o.rates[k]);
      }
      const double m = median(medians);
      row(std::string(e.what) + ": ≤ 5 % more CPU per datagram (from 100k/s)", size_text(si),
          medians.empty() ? std::string("no lossless rate")
                          : fixed(m, 3) + " (runs " + spread(all, 3) + "): " + at,
          verdict(m, extra_bound, true, 3));
      const double behind = knee_step(si, e.without) - knee_step(si, e.with);
      row(std::string(e.what) + ": the knee not a step lower", size_text(si),
          knee_text(si, e.with) + " against " + knee_text(si, e.without),
          behind < 1 ? "**met**" : "missed by " + fixed(behind, 1) + " steps");
    }
  }

  // Not a target: what taking whole batches buys over one read per datagram.
  const std::size_t reads = receiver_index(o, "counted_reads");
  for (std::size_t si = 0; si < o.sizes.size() && reads < n && counted < n; ++si) {
    std::string at;
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      bool a_lossy = false, b_lossy = false;
      const std::vector<double> r = cpu_ratios(ladders, si, counted, reads, k, &a_lossy, &b_lossy);
      if (r.empty()) continue;
      at += (at.empty() ? "" : ", ") + spread(r, 3) + " at " + format_rate(o.rates[k]);
    }
    row("(batches against one read per datagram: counted / counted_reads CPU per datagram)",
        size_text(si), at.empty() ? std::string("no lossless rate") : at,
        "knees " + knee_text(si, counted) + " against " + knee_text(si, reads));
  }

  // Latency: the default build's p99 at or below recv()'s.
  if (extras.latencies != nullptr && !extras.latencies->empty()) {
    const std::size_t ours_lat = static_cast<std::size_t>(
        std::find(latency_receivers.begin(), latency_receivers.end(), ours_name) -
        latency_receivers.begin());
    for (std::size_t li = 0; li < o.latency_rates.size() && ours_lat < latency_receivers.size();
         ++li) {
      std::vector<double> ours, theirs;
      for (const auto& run : *extras.latencies) {
        ours.push_back(run[li][ours_lat].p99);
        theirs.push_back(run[li][latency_baseline].p99);
      }
      const double a = median(ours), b = median(theirs);
      row("p99 send→callback ≤ recv()'s at " + format_rate(o.latency_rates[li]) + "/s (" +
              ours_name + ")",
          "1400 B", spread(ours, 1) + " against " + spread(theirs, 1) + " µs = " + fixed(a / b, 2),
          a <= b ? "**met**" : "missed by " + fixed(a - b, 1) + " µs");
    }
  }
  if (extras.bursts_ran) {
    row("bursts lose nothing (counted, WJ_UDP_RCVBUF " + std::to_string(o.rcvbuf) + ")", "all",
        std::to_string(extras.burst_lost) + " lost",
        extras.burst_lost == 0 ? "**met**" : "missed by " + std::to_string(extras.burst_lost));
  }
  if (extras.markets != nullptr && !extras.markets->empty()) {
    for (std::size_t si = 0; si < o.sizes.size(); ++si) {
      std::vector<double> fair;
      for (const auto& run : *extras.markets) {
        for (const MarketsStep& m : run[si]) fair.push_back(m.fairness);
      }
      const double lowest = *std::min_element(fair.begin(), fair.end());
      row("both markets fair: the lower share ≥ 0.99 × the higher (half the knee and the knee)",
          size_text(si), "lowest " + fixed(lowest, 3) + ", all " + spread(fair, 3),
          verdict(lowest, fair_bound, false, 3));
    }
  }
  md << "\nDecode bit-exact and every counter exact: the test suite (`ctest`) and "
        "`bench/run_decode.sh`'s price check. Instructions per datagram: "
        "`bench/ir_per_datagram.sh`.\n\n";
}

// One block per datagram size: rate, then each receiver's median loss ("?"
// where no run reached the step).
void write_loss_dat(std::ostream& dat, const Options& o, const Ladders& ladders) {
  dat << "# receivers";
  for (const auto& r : o.receivers) dat << " " << r;
  dat << "\n";
  for (std::size_t si = 0; si < o.sizes.size(); ++si) {
    dat << "# size " << o.sizes[si] << "\n";
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
      dat << o.rates[k];
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        std::vector<double> losses;
        for (const auto& run : ladders) {
          if (run[si][ri][k].ran) losses.push_back(run[si][ri][k].loss);
        }
        dat << " ";
        if (losses.empty()) {
          // The placeholder keeps the number of columns the same on every line, so a column always
          // belongs to the same receiver.
          dat << "?";
        } else {
          dat << median(losses);
        }
      }
      dat << "\n";
    }
    // Two blank lines end a data set in gnuplot's format, which lets a plot pick a datagram size
    // by its index.
    dat << "\n\n";
  }
}

int smoke() {
  Receiver receiver("plugin", wj::receive::default_receive_buffer);
  if (!receiver.ready()) {
    std::fprintf(stderr, "smoke: receiver did not start\n");
    return 1;
  }
  const std::vector<char> d = bench::make_datagram(Market::sh, 1400, nullptr);
  const SendResult s = offer(receiver.port(), Market::sh, d, 10000, 0, 100, 1, 8);
  const std::uint64_t got = receiver.settled_count().total;
  std::printf("smoke: sent %" PRIu64 ", received %" PRIu64 "\n", s.sent, got);
  return s.sent == 100 && got == 100 ? 0 : 1;
}

int run_parent(const Options& o) {
  if (o.smoke) return smoke();
  pin_receiver_apart();
  std::ostringstream md;
  char today[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d %H:%M", std::localtime(&now));
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  md << "Loopback run of " << today << ", " << std::thread::hardware_concurrency()
     << " cores, load average " << fixed(load[0], 2) << " at the start; receiver pinned to CPU "
     << receiver_cpu << ", " << o.threads << " sending threads on the others; " << o.seconds
     << " s per step, " << o.runs
     << " runs; net.core.rmem_max = " << read_int_file("/proc/sys/net/core/rmem_max")
     << ", rmem_default = " << read_int_file("/proc/sys/net/core/rmem_default")
     << ", WJ_UDP_RCVBUF asked = " << o.rcvbuf << "; recvmmsg batch " << bench::recvmmsg_batch
     << ".\n\n";

  bool failed = false;
  const auto runs = static_cast<std::size_t>(o.runs);
  Ladders ladders(
      runs, std::vector<std::vector<std::vector<Step>>>(
                o.sizes.size(), std::vector<std::vector<Step>>(o.receivers.size(),
                                                               std::vector<Step>(o.rates.size()))));
  Latencies latencies(
      runs, std::vector<std::vector<Percentiles>>(
                o.latency_rates.size(), std::vector<Percentiles>(latency_receivers.size())));
  std::vector<std::vector<std::vector<MarketsStep>>> markets(
      runs, std::vector<std::vector<MarketsStep>>(o.sizes.size(), std::vector<MarketsStep>(2)));
  for (std::size_t run = 0; run < runs; ++run) {
    std::fprintf(stderr, "run %zu of %zu\n", run + 1, runs);
    for (std::size_t si = 0; si < o.sizes.size(); ++si) {
      for (std::size_t ri = 0; ri < o.receivers.size(); ++ri) {
        if (!run_ladder(o, o.sizes[si], o.receivers[ri], ladders[run][si][ri])) failed = true;
      }
      // Each market at half the plug-in's knee of this run, then at the knee.
      const std::size_t plugin = receiver_index(o, "plugin");
      const double knee =
          plugin < o.receivers.size() ? knee_of(o, ladders[run][si][plugin]).rate : o.rates.front();
      const double each = std::max(knee, o.rates.front());
      markets[run][si][0] = run_markets(o, o.sizes[si], each / 2);
      markets[run][si][1] = run_markets(o, o.sizes[si], each);
    }
    for (std::size_t li = 0; li < o.latency_rates.size(); ++li) {
      for (std::size_t ri = 0; ri < latency_receivers.size(); ++ri) {
        latencies[run][li][ri] = measure_latency(o, latency_receivers[ri], o.latency_rates[li]);
        if (latencies[run][li][ri].samples == 0) failed = true;
      }
    }
  }
  std::vector<double> decode;
  for (const std::size_t size : o.sizes) {
    decode.push_back(decode_us(bench::make_datagram(Market::sh, size, nullptr)));
  }
  std::ostringstream bursts;
  Extras extras;
  extras.latencies = &latencies;
  extras.markets = &markets;
  extras.burst_lost = write_bursts(bursts, o);
  extras.bursts_ran = true;
  write_limit(md, o, ladders, decode);
  write_targets(md, o, ladders, extras);
  write_loss_tables(md, o, ladders);
  write_cpu_table(md, o, ladders);
  write_latency_table(md, o, latencies);
  write_markets_table(md, o, markets);
  md << bursts.str();

  for (const auto& run : ladders) {
    for (const auto& size : run) {
      for (const auto& steps : size) {
        if (!steps.front().ran || steps.front().sent_per_s == 0) failed = true;
      }
    }
  }
  std::printf("%s", md.str().c_str());
  if (!o.out.empty()) {
    std::ofstream(o.out + "/results.md") << md.str();
    std::ofstream dat(o.out + "/loss.dat");
    write_loss_dat(dat, o, ladders);
  }
  if (failed) std::fprintf(stderr, "loopback_bench: a receiver did not start or took nothing\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string receiver;
  int port = 0;
  int sz_port = 0;
  int cpu = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--receiver=")) {
      receiver = v;
    } else if (const char* v = value("--port=")) {
      port = std::atoi(v);
    } else if (const char* v = value("--sz-port=")) {
      sz_port = std::atoi(v);
    } else if (const char* v = value("--cpu=")) {
      cpu = std::atoi(v);
    } else if (const char* v = value("--rcvbuf=")) {
      o.rcvbuf = std::atoi(v);
    } else if (const char* v = value("--rates=")) {
      o.rates = parse_list<double>(v);
    } else if (const char* v = value("--sizes=")) {
      o.sizes = parse_list<std::size_t>(v);
    } else if (const char* v = value("--receivers=")) {
      o.receivers = parse_list<std::string>(v);
    } else if (const char* v = value("--runs=")) {
      o.runs = std::max(1, std::atoi(v));
    } else if (const char* v = value("--seconds=")) {
      o.seconds = std::atof(v);
    } else if (const char* v = value("--threads=")) {
      o.threads = std::max(1, std::atoi(v));
    } else if (const char* v = value("--stop-after=")) {
      o.lossy_steps_to_stop = std::max(1, std::atoi(v));
    } else if (const char* v = value("--cpu-rate=")) {
      o.cpu_rate = std::atof(v);
    } else if (const char* v = value("--latency-rates=")) {
      o.latency_rates = parse_list<double>(v);
    } else if (const char* v = value("--latency-seconds=")) {
      o.latency_seconds = std::atof(v);
    } else if (const char* v = value("--bursts=")) {
      o.bursts = parse_list<std::uint64_t>(v);
    } else if (const char* v = value("--burst-sizes=")) {
      o.burst_sizes = parse_list<std::size_t>(v);
    } else if (const char* v = value("--burst-threads=")) {
      o.burst_threads = std::max(1, std::atoi(v));
    } else if (const char* v = value("--out=")) {
      o.out = v;
    } else if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--quick") {
      o.quick = true;
    } else {
      std::fprintf(
          stderr,
          "usage: loopback_bench [--smoke | --quick] [--out=DIR] [--rates=R,..]\n"
          "  [--sizes=B,..] "
          "[--receivers=counted,plugin,recorded,recvmmsg,recv_decode,recvmmsg_decode,recv,aiocb,\n"
          "  counted_reads]\n"
          "  [--runs=N] [--seconds=S] [--threads=N] [--stop-after=LOSSY_STEPS] [--cpu-rate=R]\n"
          "  [--latency-rates=R,..] [--latency-seconds=S] [--bursts=N,..]\n"
          "  [--burst-sizes=B,..] [--burst-threads=N] [--rcvbuf=BYTES]\n");
      return 2;
    }
  }
  if (!receiver.empty()) {
    return bench::run_receiver(receiver, static_cast<std::uint16_t>(port),
                               static_cast<std::uint16_t>(sz_port), o.rcvbuf, cpu);
  }
  if (o.quick) make_quick(o);
  return run_parent(o);
}
