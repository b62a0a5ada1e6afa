#include "platform/http/watch_armer.h"

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A waiting watch that notes when it was started, and may act then.
class Probe : public WatchArmer::Waiting {
 public:
  ~Probe() {
    if (queued()) WatchArmer::Remove(this);
  }
  std::function<void()> on_start;
  Clock::time_point started{};
  int starts = 0;

 private:
  void Start() override {
    ++starts;
    started = Clock::now();
    if (on_start) on_start();
  }
};

// Runs `ioc` until `done` holds, for at most five seconds.
void RunUntil(asio::io_context& ioc, const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (!done() && Clock::now() < limit) ioc.run_one_for(std::chrono::milliseconds(50));
}

TEST(WatchArmerTest, StartsWhatWaitedLongEnoughAndNothingTakenOut) {
  asio::io_context ioc;
  WatchArmer& armer = asio::use_service<WatchArmer>(ioc);
  Probe kept, removed, late;
  const Clock::time_point queued = Clock::now();
  armer.Queue(&kept);
  armer.Queue(&removed);
  WatchArmer::Remove(&removed);
  EXPECT_FALSE(removed.queued());
  // One queued while the first wait for a tick runs: it waits for a later tick.
  RunUntil(ioc, [&] { return Clock::now() - queued >= WatchArmer::kWatchAfter / 4; });
  armer.Queue(&late);
  RunUntil(ioc, [&] { return kept.starts != 0 && late.starts != 0; });
  EXPECT_EQ(kept.starts, 1);
  EXPECT_EQ(late.starts, 1);
  EXPECT_EQ(removed.starts, 0);
  EXPECT_FALSE(kept.queued());
  // Never before half the delay: the timer cannot fire early.
  EXPECT_GE(kept.started - queued, WatchArmer::kWatchAfter / 2);
  EXPECT_GE(late.started - kept.started, std::chrono::milliseconds(0));
}

// A start may queue or remove others (a watch's completion can run within its start): the
// armer's lists stay sound, and what was queued then is started at a later tick.
TEST(WatchArmerTest, AStartMayQueueAndRemoveOthers) {
  asio::io_context ioc;
  WatchArmer& armer = asio::use_service<WatchArmer>(ioc);
  Probe trio[3], requeued;
  // Whichever of the three starts first takes the other two out and queues another.
  for (Probe& p : trio) {
    p.on_start = [&] {
      for (Probe& other : trio) {
        if (other.queued()) WatchArmer::Remove(&other);
      }
      if (requeued.starts == 0 && !requeued.queued()) armer.Queue(&requeued);
    };
    armer.Queue(&p);
  }
  RunUntil(ioc, [&] { return requeued.starts != 0; });
  EXPECT_EQ(trio[0].starts + trio[1].starts + trio[2].starts, 1);
  EXPECT_EQ(requeued.starts, 1);
}

// A context that goes away with watches still waiting starts none of them and leaves them
// unlinked, so that their owners can be destroyed after it.
TEST(WatchArmerTest, ShutdownLeavesWaitingWatchesUnstarted) {
  Probe a, b;
  {
    asio::io_context ioc;
    WatchArmer& armer = asio::use_service<WatchArmer>(ioc);
    armer.Queue(&a);
    armer.Queue(&b);
  }
  EXPECT_FALSE(a.queued());
  EXPECT_FALSE(b.queued());
  EXPECT_EQ(a.starts + b.starts, 0);
}

}  // namespace
}  // namespace platform
