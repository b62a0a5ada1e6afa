#include "platform/metrics/stripes.h"

#include <atomic>

namespace platform {

namespace {

Stripe NextStripe() {
  static std::atomic<size_t> next_thread{0};
  const size_t n = next_thread.fetch_add(1, std::memory_order_relaxed);
  if (n < kStripes - 1) return Stripe{n, true};
  return Stripe{kStripes - 1, false};
}

}  // namespace

Stripe ThisThreadStripe() {
  thread_local Stripe stripe = NextStripe();  // fixed once the thread has one
  return stripe;
}

}  // namespace platform
