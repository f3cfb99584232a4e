// Fuzz target: one SZ packet through the SZ decoder.
#include "packet_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wj::fuzz::fuzz_packet(data, size, wj::decode::Market::sz);
}
