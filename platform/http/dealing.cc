#include "platform/http/dealing.h"

#include <pthread.h>

namespace platform {

long DealingFill(long open) {
  long root = 0;
  while (root * root < open) ++root;  // ceil(sqrt(open)); open is a few thousand at most
  return root > kMinFill ? root : kMinFill;
}

size_t DealTo(std::span<const long> open, std::span<const bool> busy) {
  long total = 1;  // the connection being dealt
  for (long n : open) total += n;
  const long fill = DealingFill(total);
  size_t fewest = 0;
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i] < kMinFill || (open[i] < fill && !busy[i])) return i;
    if (open[i] < open[fewest]) fewest = i;
  }
  return fewest;
}

void ContextLoad::Start() {
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  clock_.store(id, std::memory_order_relaxed);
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
  busy_ = last_cpu_ >= 0 && 2 * (cpu - last_cpu_) >= now_nanos - last_wall_;
  last_cpu_ = cpu;
  last_wall_ = now_nanos;
  return busy_;
}

}  // namespace platform
