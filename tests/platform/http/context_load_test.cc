#include "platform/http/context_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The thread watched is the one that called Start: a thread that waits reads as idle while
// the looking thread keeps its own core busy.
TEST(ContextLoadTest, ReadsTheWatchedThreadsClock) {
  ContextLoad load;
  EXPECT_FALSE(load.Busy(NowNanos(), true));  // not started
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, done = false;
  std::thread watched([&] {
    load.Start();
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(load.Busy(NowNanos(), true));  // the first look reads no share yet
  const int64_t until = NowNanos() + 3 * ContextLoad::kWindowNanos;
  volatile uint64_t spin = 0;
  while (NowNanos() < until) spin = spin + 1;
  EXPECT_FALSE(load.Busy(NowNanos(), true));
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watched.join();
}

}  // namespace
}  // namespace platform
