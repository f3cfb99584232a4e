// Fuzz target: one SH packet through the SH decoder.
#include "packet_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wj::fuzz::fuzz_packet(data, size, wj::decode::Market::sh);
}
