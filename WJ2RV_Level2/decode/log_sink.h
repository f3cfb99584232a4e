// Where decoders and record checks write their diagnostic lines. The
// receiver routes it to its write_log; tests capture it.
#ifndef WJ2RV_LEVEL2_DECODE_LOG_SINK_H
#define WJ2RV_LEVEL2_DECODE_LOG_SINK_H

namespace wj::decode {

struct LogSink {
  void (*write)(void* context, const char* text) = nullptr;
  void* context = nullptr;

  void operator()(const char* text) const {
    if (write != nullptr) write(context, text);
  }
};

}  // namespace wj::decode

#endif
