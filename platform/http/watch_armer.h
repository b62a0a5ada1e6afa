// WatchArmer: starts caller watches late, so that a short operation needs none.
//
// Watching the caller beside an upstream exchange costs a read queued on the
// caller's socket and its cancellation when the exchange ends: a fair part of
// the work of a query that Prometheus answers in a millisecond. A caller who
// leaves during so short a query costs that query only, so a watch is started
// once its operation has run a while (kWatchAfter), and most queries end
// before: they are never watched. A caller who leaves a long query still
// cancels it, within that much of leaving (or at once, for a close that
// arrives later).
//
// One armer per io_context (an Asio service), used on that context's one
// thread: watches queue with it and are started from a timer that ticks every
// kWatchAfter / 2 while any wait. A watch queued within one tick's period is
// started at the tick after next, so it waits more than half kWatchAfter and
// at most kWatchAfter. Not thread-safe.

#ifndef SCOPEGATE_PLATFORM_HTTP_WATCH_ARMER_H_
#define SCOPEGATE_PLATFORM_HTTP_WATCH_ARMER_H_

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

class WatchArmer : public boost::asio::io_context::service {
 public:
  static constexpr std::chrono::milliseconds kWatchAfter{10};

  // What waits to be started: linked into one of the armer's lists while it
  // waits. Start runs on the context's thread, from the armer's tick.
  class Waiting {
   public:
    Waiting() = default;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    bool queued() const { return list_ != nullptr; }

   protected:
    ~Waiting() = default;  // REQUIRES: not queued
    virtual void Start() = 0;

   private:
    friend class WatchArmer;
    Waiting* prev_ = nullptr;
    Waiting* next_ = nullptr;
    Waiting** list_ = nullptr;  // the head of the list it is in
  };

  static boost::asio::io_context::id id;

  explicit WatchArmer(boost::asio::io_context& ioc);

  // Queues `w` to be started once kWatchAfter has (about) passed.
  // REQUIRES: !w->queued(); called on the context's thread.
  void Queue(Waiting* w);

  // Takes `w` out of the queue, unstarted. REQUIRES: w->queued().
  static void Remove(Waiting* w);

 private:
  void shutdown() override;
  void ScheduleTick();  // the next tick, kWatchAfter / 2 from now
  void Tick();
  static void Link(Waiting** list, Waiting* w);

  boost::asio::steady_timer timer_;
  bool ticking_ = false;
  Waiting* young_ = nullptr;  // queued since the last tick
  Waiting* old_ = nullptr;    // queued before the last tick: started at the next
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_WATCH_ARMER_H_
