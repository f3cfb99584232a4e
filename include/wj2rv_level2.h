/*
 * wj2rv_level2 - SH/SZ Level-2 UDP quote feed plug-in.
 *
 * The host loads the library, calls ZQT_InitExtHq once with its record sink,
 * and from then on receives ExtHqRecord batches on the plug-in's own receiver
 * thread.  This header is all a host needs; it compiles as C and as C++.
 */
#ifndef WJ2RV_LEVEL2_H
#define WJ2RV_LEVEL2_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(WJ2RV_LEVEL2_BUILDING)
#define WJ2RV_LEVEL2_API __declspec(dllexport)
#else
#define WJ2RV_LEVEL2_API __declspec(dllimport)
#endif
#else
#define WJ2RV_LEVEL2_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One side of the ten-level book: level 1 first. */
#pragma pack(push, 4)
typedef struct BookLevel {
  double price;     /* feed thousandths / 1000.0 */
  int64_t quantity; /* copied bit for bit from the feed */
} BookLevel;

/*
 * The fixed 492-byte quote record.  Little-endian; every byte not named here
 * is zero.  The 8-byte fields sit at offsets that are multiples of 4 but not
 * of 8, hence the 4-byte packing.
 */
typedef struct ExtHqRecord {
  uint8_t reserved0[4];    /*   0 */
  int32_t hq_date;         /*   4  market date, YYYYMMDD */
  int32_t hq_time;         /*   8  market time HHMMSS x 10000 (low 32 bits) */
  char ID[8];              /*  12  "SH"/"SZ" + six code bytes */
  uint8_t reserved20[29];  /*  20 */
  uint8_t market_flag;     /*  49  1 for SZ, 0 for SH */
  uint8_t reserved50[2];   /*  50 */
  double px1;              /*  52 */
  uint8_t reserved60[8];   /*  60 */
  double px2;              /*  68 */
  double px3;              /*  76 */
  double px4;              /*  84 */
  double total1;           /*  92 */
  int64_t total2;          /* 100  copied bit for bit */
  BookLevel side1[10];     /* 108 */
  BookLevel side2[10];     /* 268 */
  uint8_t reserved428[8];  /* 428 */
  double scaled;           /* 436  feed value x 1000.0 */
  int32_t count_field;     /* 444  copied unchanged */
  uint8_t reserved448[44]; /* 448 */
} ExtHqRecord;
#pragma pack(pop)

#define EXT_HQ_RECORD_SIZE 492

/*
 * The host's record sink.  `records` points at `count` (1..200) consecutive
 * records of `record_size` (always 492) bytes.  Called on the plug-in's
 * receiver thread only; the records are valid only during the call.
 */
typedef void (*ExtHqCallback)(const ExtHqRecord* records, int count, int record_size);

/*
 * Starts the receiver thread and returns at once.  Returns the thread's
 * handle, or all bits set when no thread could be started.  Every call starts
 * one more receiver thread.
 */
WJ2RV_LEVEL2_API uintptr_t ZQT_InitExtHq(ExtHqCallback callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* WJ2RV_LEVEL2_H */
