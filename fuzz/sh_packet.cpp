// Fuzz target: one SH packet through the SH decoder.
#include "packet_fuzzer.h"
#include "sh_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wj::fuzz::fuzz_packet<'H'>(data, size, wj::decode_sh_packet);
}
