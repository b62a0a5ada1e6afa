#include "platform/concurrency/striped_shared_mutex.h"

#include <thread>

#include "platform/concurrency/thread_ordinal.h"

namespace platform {

size_t StripedSharedMutex::ThisThreadSlot() { return ThisThreadOrdinal() % kSlots; }

// A reader counts itself, then looks for a writer; a writer announces itself, then looks at
// the counts. Both the count and the announcement are sequentially consistent, so at least
// one of the two sees the other: never both proceed.
void StripedSharedMutex::lock_shared() {
  std::atomic<uint32_t>& count = readers_[ThisThreadSlot()].count;
  for (;;) {
    count.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return;
    count.fetch_sub(1, std::memory_order_release);
    while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

void StripedSharedMutex::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  for (Slot& s : readers_) {
    while (s.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void StripedSharedMutex::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace platform
