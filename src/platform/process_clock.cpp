// The process clock, on top of the platform's monotonic clock.
#include "platform/system.h"

namespace dralo {

namespace {
// Taken when the library is loaded, which for a host is as good as process start.
const std::int64_t g_processStartMs = MonotonicMs();
}  // namespace

std::int32_t ProcessClockMs() {
  // Wraps like a 32-bit millisecond counter instead of overflowing.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(MonotonicMs() - g_processStartMs));
}

}  // namespace dralo
