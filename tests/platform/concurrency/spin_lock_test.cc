#include "platform/concurrency/spin_lock.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Threads that each add to a plain counter under the lock lose none of their additions, and
// a lock held is not taken by try_lock.
TEST(SpinLockTest, ExcludesOtherThreads) {
  SpinLock lock;
  long counter = 0;  // guarded by lock
  constexpr int kThreads = 4, kAdds = 200000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        std::lock_guard<SpinLock> held(lock);
        counter = counter + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kAdds);

  ASSERT_TRUE(lock.try_lock());
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = lock.try_lock(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  lock.unlock();
  std::thread([&] { taken_elsewhere = lock.try_lock(); }).join();
  EXPECT_TRUE(taken_elsewhere);
  lock.unlock();
}

}  // namespace
}  // namespace platform
