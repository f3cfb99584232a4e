// Where decoders hand the records they accepted, in the host callback's shape
// with a context beside it. The receiver adapts the host's callback to it;
// tools, tests and fuzzers pass their own context.
#ifndef WJ2RV_LEVEL2_DECODE_RECORD_SINK_H
#define WJ2RV_LEVEL2_DECODE_RECORD_SINK_H

#include "wj2rv_level2.h"

namespace wj::decode {

struct RecordSink {
  void (*write)(void* context, const ExtHqRecord* records, int count, int record_size) = nullptr;
  void* context = nullptr;

  // A sink without a function drops the records.
  void operator()(const ExtHqRecord* records, int count, int record_size) const {
    if (write != nullptr) write(context, records, count, record_size);
  }
};

}  // namespace wj::decode

#endif
