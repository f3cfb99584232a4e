// What a fuzz target's replay asks of each seed beyond running it: whether
// the reader under test takes it. A target whose seeds must reach past its
// reader's checks defines seed_accepted and is built with WJ_FUZZ_SEED_CHECK
// (fuzz/CMakeLists.txt); the replay then fails a seed the reader refuses,
// unless its name starts with "refused_".
#ifndef WJ2RV_FUZZ_SEED_CHECK_H
#define WJ2RV_FUZZ_SEED_CHECK_H

#include <cstddef>
#include <cstdint>

namespace wj::fuzz {

// Whether the target's reader takes the `size` bytes at `data` as they are.
bool seed_accepted(const std::uint8_t* data, std::size_t size);

}  // namespace wj::fuzz

#endif
