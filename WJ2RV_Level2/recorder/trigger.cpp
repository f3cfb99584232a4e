#include "recorder/trigger.h"

namespace wj::recorder {

const char* trigger_name(Trigger trigger) noexcept {
  switch (trigger) {
    case Trigger::bad_header:
      return "bad_header";
    case Trigger::bad_type:
      return "bad_type";
    case Trigger::cut:
      return "cut";
    case Trigger::oversized:
      return "oversized";
    case Trigger::time_rejected:
      return "time_rejected";
    case Trigger::clock_backwards:
      return "clock_backwards";
    case Trigger::kernel_drops:
      return "kernel_drops";
    case Trigger::operator_request:
      return "operator_request";
  }
  return "unknown";
}

}  // namespace wj::recorder
