#include "platform/metrics/stripes.h"

#include <atomic>

namespace platform {

size_t ThisThreadStripe() {
  static std::atomic<size_t> next_thread{0};
  thread_local size_t stripe = next_thread.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

}  // namespace platform
