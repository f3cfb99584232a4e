// The library's only exported symbol.
#include "plugin_entry.h"
#include "wj2rv_level2.h"

extern "C" WJ2RV_LEVEL2_API uintptr_t ZQT_InitExtHq(ExtHqCallback callback) {
  return wj::init_ext_hq(callback);
}
