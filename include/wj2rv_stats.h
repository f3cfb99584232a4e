/*
 * wj2rv_stats.h - the layout of the plug-in's counters file, wjudp.stats.
 *
 * The plug-in's receiver threads keep their counters in the process's own
 * memory and publish them twice a second to this file, beside wjudp.log in
 * the host's directory, with positioned writes (pwrite); wj2rv_stat and any
 * other reader read the same file with positioned reads while the host
 * runs. Never map it: a mapping of a file that someone cuts short faults
 * the process that touches it. It compiles as C and as C++.
 *
 * The file: one wj_stats_header at offset 0, then header.market_count blocks
 * of header.market_block_size bytes each (wj_stats_market), SH first, then
 * SZ. Every field is little-endian (the layout is the same for the Linux and
 * the Windows build) and naturally aligned. The writer writes the whole file
 * but the header's dump_request in two writes per publication; a reader that
 * reads it twice and takes the copy only when both reads agree never sees a
 * torn value. The one field written by readers is the header's
 * dump_request.
 *
 * A reader checks, in this order, before it trusts anything else:
 *   magic == WJ_STATS_MAGIC     (stored last when the file is made)
 *   layout_version == WJ_STATS_LAYOUT_VERSION
 *   file_size <= the file's real size, and the header and market sizes and
 *   counts are those below.
 * A writer that goes away leaves the file as it was: its heartbeat stops and
 * its process id no longer runs; the reader calls such a file stale.
 */
#ifndef WJ2RV_STATS_H
#define WJ2RV_STATS_H

#include <stdint.h>

/* "WJ2RVSTA" as the file's first eight bytes. */
#define WJ_STATS_MAGIC UINT64_C(0x4154535652324a57)
/* Raised with every change of the file's shape, so that a reader never
   takes one shape for another: tests/stats/stats_layout_test.cpp ties each
   number to its sizes. Files of 10,784, 2,608 and 10,832 bytes were all
   written as layout 4; layout 5 adds each market's lost log lines, layout 6
   the receiver's end and its configuration in the header. */
#define WJ_STATS_LAYOUT_VERSION 6u
#define WJ_STATS_MARKETS 2u         /* SH, then SZ */
#define WJ_STATS_BUCKETS 305u       /* histogram buckets, see wj_stats_histogram */
#define WJ_STATS_SUB_BUCKETS 8u     /* buckets per power of two, see wj_stats_histogram */
#define WJ_STATS_RECORD_TYPES 10u   /* type characters '0' .. '9' */
#define WJ_STATS_VERSION_TEXT 32u   /* bytes of library_version */
#define WJ_STATS_ADDRESS_TEXT 16u   /* bytes of group, iface, source */
#define WJ_STATS_DUMP_NAME_TEXT 64u /* bytes of last_dump */
#define WJ_STATS_END_TEXT 128u      /* bytes of ended_reason */
#define WJ_STATS_PATH_TEXT 272u     /* bytes of ini_path, log_dir, stats_dir, dump_dir */
#define WJ_STATS_IGNORED_SHOWN 4u   /* ignored lines kept, see wj_stats_config */
#define WJ_STATS_IGNORED_TEXT 128u  /* bytes of each */
#define WJ_STATS_KEY_BITS 64u       /* keys the masks of wj_stats_config can name */
#define WJ_STATS_WRITER_LINUX 1u    /* header.writer_platform */
#define WJ_STATS_WRITER_WINDOWS 2u
#define WJ_STATS_REFUSED_PENDING 1u  /* market.dump_refusal: a dump was under way */
#define WJ_STATS_REFUSED_TOO_SOON 2u /* an operator's dump was written too lately */
#define WJ_STATS_INI_NONE 0u         /* config.ini_load: no folder to read it from */
#define WJ_STATS_INI_READ 1u         /* read */
#define WJ_STATS_INI_MISSING 2u      /* no such file: every default holds */
#define WJ_STATS_INI_NOT_REGULAR 3u  /* a directory, FIFO, device: not read */
#define WJ_STATS_INI_TOO_LARGE 4u    /* more than 1 MiB: not read */
#define WJ_STATS_INI_FAILED 5u       /* could not be read: config.ini_error */
#define WJ_STATS_FOLDER_VARIABLE 1u  /* config.folder_from: WJ2RV_LEVEL2_DIR */
#define WJ_STATS_FOLDER_HOST 2u      /* the host program's folder */

/* The keys of zqtsvr.ini's [HQDATABASE_EX] the plug-in reads, in the order
   of the bits of wj_stats_config's masks: bit i stands for the i-th name.
   A new key is added at the end. */
#define WJ_STATS_KEY_NAMES                                                                        \
  "WJ_UDP_PORT_SH", "WJ_UDP_PORT_SZ", "WJ_UDP_RCVBUF", "WJ_UDP_STATS", "WJ_UDP_RECORDER",         \
      "WJ_UDP_DUMP_MB", "WJ_UDP_DUMPS_MB", "WJ_UDP_LOG_MB", "WJ_UDP_GROUP_SH", "WJ_UDP_IFACE_SH", \
      "WJ_UDP_SOURCE_SH", "WJ_UDP_GROUP_SZ", "WJ_UDP_IFACE_SZ", "WJ_UDP_SOURCE_SZ",               \
      "WJ_UDP_REJOIN_S", "WJ_UDP_LOG_DIR", "WJ_UDP_STATS_DIR", "WJ_UDP_DUMP_DIR"

/*
 * A histogram of durations in nanoseconds, log-linear: each power of two is
 * cut into WJ_STATS_SUB_BUCKETS equal buckets, so a bucket is at most 1/8 of
 * its lower bound wide. Every bucket counts the values v with
 * lower < v <= upper (bucket 0 also counts 0):
 *   bucket b < 16:   upper = b + 1 (1 to 16 ns, one value each);
 *   bucket b >= 16:  g = (b - 8) / 8, s = (b - 8) % 8,
 *                    upper = (9 + s) << g, lower = (8 + s) << g;
 *   the last bucket, WJ_STATS_BUCKETS - 1: everything above 2^40 ns (18 min).
 * Bucket b + 1's lower bound is bucket b's upper one; the powers of two are
 * the uppers of the buckets with s == 7. count is the sum of the buckets,
 * sum_ns the sum of the values, max_ns the largest. Layout 3 and older had
 * one bucket per power of two (48 of them).
 */
typedef struct wj_stats_histogram {
  uint64_t count;
  uint64_t sum_ns;
  uint64_t max_ns;
  uint64_t buckets[WJ_STATS_BUCKETS];
} wj_stats_histogram;

/* The upper bound of histogram bucket b, as above; UINT64_MAX for the last. */
static inline uint64_t wj_stats_bucket_upper(unsigned b) {
  if (b >= WJ_STATS_BUCKETS - 1) return UINT64_MAX;
  if (b < 8) return b + 1;
  return (uint64_t)(9 + (b - 8) % 8) << ((b - 8) / 8);
}

/*
 * One market's block. The names are the keys wj2rv_stat --json prints.
 * Times are nanoseconds since 1970-01-01 UTC by the writer's clock.
 */
typedef struct wj_stats_market {
  uint64_t open;            /* 1 while the market's socket is bound */
  uint64_t port;            /* the bound UDP port; 0 when not open */
  int64_t rcvbuf_requested; /* WJ_UDP_RCVBUF; 0 or less: system default */
  int64_t rcvbuf_granted;   /* what the socket reports it holds (Linux: halved) */

  uint64_t datagrams;    /* completions that carried data */
  uint64_t bytes;        /* their bytes */
  uint64_t oversized;    /* datagrams longer than their read's limit: not decoded */
  uint64_t failed_reads; /* other failed completions */
  uint64_t empty;        /* completions of zero bytes */

  uint64_t bad_header; /* packets whose first byte is not '#' */
  uint64_t bad_type;   /* packets ended by a byte that is no record type */
  uint64_t cut;        /* packets ended by a record cut short */
  uint64_t records_by_type[WJ_STATS_RECORD_TYPES]; /* whole records walked, by type */

  uint64_t records_delivered;     /* records handed to the host's callback */
  uint64_t deliveries;            /* callback calls */
  uint64_t records_rejected_time; /* records the time test rejected */

  /* Datagrams the kernel dropped on the socket for a full receive buffer; -1
     where the platform gives no such figure (Windows). */
  int64_t kernel_drops;
  uint64_t clock_backwards; /* clock records older than the market clock */
  int64_t market_date;      /* the market clock: YYYYMMDD, 0 before the first */
  int64_t market_time;      /* HHMMSS */
  int64_t clock_skew_s;     /* local time minus market time at the last clock record */
  int64_t last_datagram_ns; /* when the last datagram arrived; 0: none yet */

  wj_stats_histogram callback_ns; /* time inside the host's callback, per delivery */
  wj_stats_histogram datagram_ns; /* kernel receive time to end of handling, per datagram */

  /* The market's multicast keys as configured (WJ_UDP_GROUP_xx, _IFACE_xx,
     _SOURCE_xx), zero-terminated, "" when unset; written when it opens. */
  char group[WJ_STATS_ADDRESS_TEXT];
  char iface[WJ_STATS_ADDRESS_TEXT];
  char source[WJ_STATS_ADDRESS_TEXT];
  uint64_t foreign; /* datagrams from another sender than source: not decoded */
  uint64_t rejoins; /* leaves and joins again after WJ_UDP_REJOIN_S of silence */

  /* The flight recorder (WJ_UDP_RECORDER). recorder_ring: datagrams its ring
     keeps, 0 while it is off. dumps: dump files written; dump_failures: dumps
     that could not be written. last_dump: the last written dump's file name,
     without its directory, zero-terminated, "" before the first (a longer
     name is cut to 63 bytes). The writer stores the name's 64 bytes as eight
     aligned 64-bit words, zero-padded, and only then counts the dump in
     `dumps` (a release store). A reader that loads `dumps` and then the name
     has that dump's whole name, unless a later dump's name is being stored
     meanwhile: then it sees, word by word, a mix of the two names, still
     zero-terminated within the field. */
  uint64_t recorder_ring;
  uint64_t dumps;
  uint64_t dump_failures;
  char last_dump[WJ_STATS_DUMP_NAME_TEXT];

  /* Operators' dump requests that started no dump: dump_refused counts
     them; dump_refusal is the last one's reason (WJ_STATS_REFUSED_PENDING:
     another dump was waiting for its aftermath or being written;
     WJ_STATS_REFUSED_TOO_SOON: the recorder writes one operator's dump per
     minute), stored before the count; dump_retry_ns, when a request could
     start a dump again (0 for a pending one: once it is written). */
  uint64_t dump_refused;
  uint64_t dump_refusal;
  int64_t dump_retry_ns;

  /* Lines of this market's meant for wjudp.log that are not in it: the log
     could not be opened, the system refused the write (a full disk), or the
     log is at its bound (WJ_UDP_LOG_MB). New in layout 5. */
  uint64_t log_lines_lost;
} wj_stats_market;

/*
 * The configuration the receiver that made the file started with, written
 * once, before the file is made, and never changed: a second receiver
 * thread of the process reads zqtsvr.ini again but counts into the same
 * file, whose header keeps the first one's. New in layout 6.
 *
 * ini_load: how zqtsvr.ini was read, a WJ_STATS_INI_* code; ini_error: the
 * system's error number (errno) when it could not be read, else 0.
 * ini_path: the file the plug-in looked for, "" without a folder.
 * folder_from: where the plug-in's folder came from (WJ_STATS_FOLDER_*; 0:
 * not known).
 *
 * key_count: how many of WJ_STATS_KEY_NAMES the writer reads (18 now; at
 * most WJ_STATS_KEY_BITS). keys_in_file: bit i set when the file gives key
 * i a value; keys_refused: bit i set when the plug-in does not use that
 * value (out of range, a folder that is not one) and keeps the key's
 * default. A key whose bit is clear in keys_in_file has its default. No key
 * comes from the environment; only the plug-in's folder does.
 *
 * The effective values the market blocks do not hold (the ports, the
 * receive buffer, the multicast keys and the recorder's ring are there
 * while a market is open):
 * stats, WJ_UDP_STATS (1: on, as the file exists); dump_mb and dumps_mb,
 * WJ_UDP_DUMP_MB and WJ_UDP_DUMPS_MB (0: not read, as there is no flight
 * recorder); log_mb, WJ_UDP_LOG_MB; rejoin_s, WJ_UDP_REJOIN_S (as read, for
 * both markets); log_dir, stats_dir, dump_dir: the folders of wjudp.log,
 * wjudp.stats and the dumps.
 *
 * ignored_lines: the lines of [HQDATABASE_EX] the plug-in ignores or reads
 * as 0 (not key=value, a name of its prefix it does not read, a repeated
 * key, a number without digits); ignored: the first WJ_STATS_IGNORED_SHOWN
 * of them, each as "<name>: <why>", the name cut so that the reason stays
 * whole.
 *
 * Every text is zero-terminated and zero-padded; a longer one is cut, never
 * within a UTF-8 character, to leave its zero. The paths fit whole: the
 * plug-in takes no folder of a longer name.
 */
typedef struct wj_stats_config {
  uint64_t ini_load;
  int64_t ini_error;
  uint64_t folder_from;
  uint64_t key_count;
  uint64_t keys_in_file;
  uint64_t keys_refused;
  uint64_t stats;
  int64_t dump_mb;
  int64_t dumps_mb;
  int64_t log_mb;
  int64_t rejoin_s;
  uint64_t ignored_lines;
  char ini_path[WJ_STATS_PATH_TEXT];
  char log_dir[WJ_STATS_PATH_TEXT];
  char stats_dir[WJ_STATS_PATH_TEXT];
  char dump_dir[WJ_STATS_PATH_TEXT];
  char ignored[WJ_STATS_IGNORED_SHOWN][WJ_STATS_IGNORED_TEXT];
} wj_stats_config;

typedef struct wj_stats_header {
  uint64_t magic;                              /* WJ_STATS_MAGIC */
  uint32_t layout_version;                     /* WJ_STATS_LAYOUT_VERSION */
  uint32_t header_size;                        /* sizeof(wj_stats_header) */
  uint64_t file_size;                          /* header and every market block */
  uint32_t market_count;                       /* WJ_STATS_MARKETS */
  uint32_t market_block_size;                  /* sizeof(wj_stats_market) */
  uint32_t buckets;                            /* WJ_STATS_BUCKETS */
  uint32_t writer_platform;                    /* WJ_STATS_WRITER_LINUX or _WINDOWS */
  int64_t pid;                                 /* the writing process */
  char library_version[WJ_STATS_VERSION_TEXT]; /* zero-terminated, e.g. "0.1.0" */
  int64_t start_ns;                            /* when the file was made */
  int64_t heartbeat_ns; /* refreshed at least once a second while the writer runs */
  /* Operators' requests for a dump of a market's recorder, SH then SZ: a
     count that wj2rv_stat --dump raises by one (read, add, write back);
     the plug-in only reads it, and dumps once for each change it sees. */
  uint64_t dump_request[WJ_STATS_MARKETS];
  /* The receiver's end, written once when it gives up while the host runs
     (its heartbeat stops then; the file stays). ended_ns: when, 0 while it
     runs, stored last (a release store) and cleared when a receiver of the
     same process beats again. ended_market: the market whose socket could
     not be opened, 1 for SH, 2 for SZ; ended_port: the port it was to bind;
     ended_error: the system's error number (errno; on Windows the socket
     error), 0 for a key the plug-in refused. ended_reason: the step that
     failed and the system's text, zero-terminated, stored as sixteen
     aligned 64-bit words ("" while it runs; a longer one is cut to 127
     bytes). New in layout 6. */
  int64_t ended_ns;
  uint64_t ended_market;
  uint64_t ended_port;
  int64_t ended_error;
  char ended_reason[WJ_STATS_END_TEXT];
  wj_stats_config config; /* the receiver's configuration, above */
  uint64_t reserved[2];
} wj_stats_header;

#define WJ_STATS_FILE_SIZE (sizeof(wj_stats_header) + WJ_STATS_MARKETS * sizeof(wj_stats_market))

#ifdef __cplusplus
static_assert(sizeof(wj_stats_histogram) == 8 * (3 + WJ_STATS_BUCKETS), "histogram layout");
static_assert(sizeof(wj_stats_market) ==
                  8 * 31 + 2 * sizeof(wj_stats_histogram) + 3 * 16 + 8 * 2 + 8 * 3 + 64 + 8 * 3 + 8,
              "market layout");
static_assert(sizeof(wj_stats_config) ==
                  8 * 12 + 4 * WJ_STATS_PATH_TEXT + WJ_STATS_IGNORED_SHOWN * WJ_STATS_IGNORED_TEXT,
              "configuration layout");
static_assert(sizeof(wj_stats_header) == 128 + 4 * 8 + WJ_STATS_END_TEXT + sizeof(wj_stats_config),
              "header layout");
#else
_Static_assert(sizeof(wj_stats_config) ==
                   8 * 12 + 4 * WJ_STATS_PATH_TEXT + WJ_STATS_IGNORED_SHOWN * WJ_STATS_IGNORED_TEXT,
               "configuration layout");
_Static_assert(sizeof(wj_stats_header) == 128 + 4 * 8 + WJ_STATS_END_TEXT + sizeof(wj_stats_config),
               "header layout");
#endif

#endif
