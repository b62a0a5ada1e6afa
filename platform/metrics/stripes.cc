#include "platform/metrics/stripes.h"

#include "platform/concurrency/thread_ordinal.h"

namespace platform {

namespace {

Stripe NextStripe() {
  const size_t n = ThisThreadOrdinal();
  if (n < kStripes - 1) return Stripe{n, true};
  return Stripe{kStripes - 1, false};
}

}  // namespace

Stripe ThisThreadStripe() {
  thread_local Stripe stripe = NextStripe();  // fixed once the thread has one
  return stripe;
}

}  // namespace platform
