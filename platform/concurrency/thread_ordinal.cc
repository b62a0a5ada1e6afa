/*
 * Numbers threads from one shared counter, which each thread bumps only on its first call.
 */
#include "platform/concurrency/thread_ordinal.h"

#include <atomic>

namespace platform {

std::size_t ThisThreadOrdinal() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
  return ordinal;
}

}  // namespace platform
