// Copies into memory that is written once and read back much later, if ever:
// the recorder's rings. Written through the caches, every datagram kept
// would first fetch its destination's lines and then push the decoder's
// working set out of them; streaming stores write the lines straight to
// memory instead.
#ifndef WJ2RV_LEVEL2_RECORDER_STREAMING_COPY_H
#define WJ2RV_LEVEL2_RECORDER_STREAMING_COPY_H

#include <cstddef>

namespace wj::recorder {

// As memcpy(to, from, size) (the two must not overlap), with the whole
// cache lines of `to` written past the caches where the processor can.
void copy_streaming(char* to, const char* from, std::size_t size) noexcept;

// Streaming stores are not ordered with later stores: call this before
// another thread is told it may read what copy_streaming wrote.
void settle_streaming_copies() noexcept;

}  // namespace wj::recorder

#endif
