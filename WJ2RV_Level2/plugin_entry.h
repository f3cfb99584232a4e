// The plug-in's entry and its receiver thread.
#ifndef WJ2RV_LEVEL2_PLUGIN_ENTRY_H
#define WJ2RV_LEVEL2_PLUGIN_ENTRY_H

#include <cstddef>
#include <cstdint>

#include "wj2rv_level2.h"

namespace wj {

// What ZQT_InitExtHq does: initialises ACE and starts one receiver thread with
// `callback` as its argument. Returns the thread's handle, or all bits set.
std::uintptr_t init_ext_hq(ExtHqCallback callback);

// The receiver thread's body; `arg` is the host's ExtHqCallback. Returns only
// when an endpoint could not be opened.
void receiver_thread(void* arg);

}  // namespace wj

#endif
