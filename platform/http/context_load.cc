/*
 * Estimates a thread's recent CPU share: the watched thread publishes its CPU clock, and another
 * thread compares successive readings of it with wall time.
 */
#include "platform/http/context_load.h"

#include <pthread.h>

namespace platform {

void ContextLoad::Start() {
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  clock_.store(id, std::memory_order_relaxed);
  // Release pairs with Busy's acquire, so whoever sees started_ also sees clock_.
  started_.store(true, std::memory_order_release);
}

bool ContextLoad::Busy(int64_t now_nanos, bool serving) {
  if (!serving || !started_.load(std::memory_order_acquire)) {
    last_cpu_ = -1;
    return busy_ = false;
  }
  if (last_cpu_ >= 0 && now_nanos - last_wall_ < kWindowNanos) return busy_;
  timespec ts;
  if (clock_gettime(clock_.load(std::memory_order_relaxed), &ts) != 0) {
    last_cpu_ = -1;
    return busy_ = false;
  }
  const int64_t cpu = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  // 12 ms of CPU in 20 ms is busy (24 >= 20); 9 ms is not.
  busy_ = last_cpu_ >= 0 && 2 * (cpu - last_cpu_) >= now_nanos - last_wall_;
  last_cpu_ = cpu;
  last_wall_ = now_nanos;
  return busy_;
}

}  // namespace platform
