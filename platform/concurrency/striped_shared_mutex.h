// StripedSharedMutex: a reader-writer lock whose readers, on different threads, share no
// cache line.
//
// A std::shared_mutex counts its readers in one word: every lookup from every thread moves
// that word's cache line to its own core, twice (lock and unlock), which costs more than a
// short lookup itself. Here each thread counts itself on a slot of its own (by the thread's
// number, ThisThreadOrdinal; more threads than slots share, which costs contention only), and a
// writer announces itself, then waits for every slot to empty. Readers that meet an
// announced writer step back and wait for it. Writers are serialised among themselves by a
// mutex.
//
// Meant for data read far more often than written, under critical sections of a few
// microseconds at most: both sides wait for the other by yielding, not by sleeping.
// Readers never wait for a writer that is not yet announced; a writer that is announced is
// waited for by every new reader, so writers are not starved.
//
// Meets the SharedMutex requirements used by std::shared_lock and std::unique_lock
// (lock, unlock, lock_shared, unlock_shared). A thread must not hold it twice.
//
// Thread-safety: every member may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_STRIPED_SHARED_MUTEX_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_STRIPED_SHARED_MUTEX_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

class StripedSharedMutex {
 public:
  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock_shared();
  void unlock_shared() { readers_[ThisThreadSlot()].count.fetch_sub(1, std::memory_order_release); }

  void lock();
  void unlock();

  // Reader slots; a power of two.
  static constexpr size_t kSlots = 16;

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> count{0};
  };

  // The calling thread's slot, the same on every call from one thread.
  static size_t ThisThreadSlot();

  std::array<Slot, kSlots> readers_;
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_STRIPED_SHARED_MUTEX_H_
