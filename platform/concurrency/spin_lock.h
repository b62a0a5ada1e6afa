// SpinLock: a lock for critical sections of a few instructions that another thread almost
// never wants at the same time (a thread's own shard of a pool, which other threads lock
// only now and then). Taking it free is one atomic exchange and releasing it a plain store,
// where a std::mutex costs an atomic operation each way and a call into the C library; a
// thread that finds it taken yields until it is free.
//
// Meets the Lockable requirements (std::lock_guard, std::unique_lock). Not recursive.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_SPIN_LOCK_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_SPIN_LOCK_H_

#include <atomic>
#include <thread>

namespace platform {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_SPIN_LOCK_H_
