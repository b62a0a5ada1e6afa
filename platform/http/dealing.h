// Dealing: which serving thread a new connection goes to.
//
// A connection lives on the thread it is dealt to, so the dealing decides how the load is
// spread. Spreading a light load over every thread costs more than it serves: a thread with
// a connection or two sleeps between their events, and a wake-up costs more than the event.
// Packing every connection onto a few threads would leave the rest of the cores idle under a
// heavy load. So a context takes connections up to a fill before the next one gets any, and
// the fill grows with the connections open: kMinFill, or the square root of the connections
// open when that is more (16 open: 4 threads of 4; 64: 8 of 8; past the square of the thread
// count, every thread, evenly). A context that is busy (its thread ran for half the time or
// more lately, while serving connections, ContextLoad) takes no more than kMinFill, however many
// are open, so that a few heavy connections spread over threads of their own instead of waiting on
// each other. When every context has its fill, the one that serves fewest.

#ifndef SCOPEGATE_PLATFORM_HTTP_DEALING_H_
#define SCOPEGATE_PLATFORM_HTTP_DEALING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

namespace platform {

// Connections a context takes before the next one gets any, whatever else is open.
constexpr long kMinFill = 4;

// The fill with `open` connections open on all contexts together, the one being dealt
// included: max(kMinFill, ceil(sqrt(open))).
long DealingFill(long open);

// The context (an index into `open`) a new connection goes to, given the connections each
// context serves now and which of them are busy. REQUIRES: open.size() == busy.size() >= 1.
size_t DealTo(std::span<const long> open, std::span<const bool> busy);

// How busy one serving thread has been lately, from its CPU clock: the share of the time
// between two looks that it ran. Start is called once on the thread itself; Look from one
// other thread (the dealing one), which keeps the last look.
class ContextLoad {
 public:
  // Time between the looks that make a new reading; looks closer together keep the last.
  static constexpr int64_t kWindowNanos = 20'000'000;

  // Called on the thread to be watched, before it serves.
  void Start();

  // Whether the thread ran for half of the time or more between the previous reading and
  // the one this look makes (or the last reading, within kWindowNanos of it). `serving` is
  // whether its context serves any connection now: the load of connections that have all
  // ended says nothing of the next ones, so a look without any forgets the readings (false).
  // False before Start, at the first look after forgetting, and when the clock cannot be
  // read (the thread ended).
  bool Busy(int64_t now_nanos, bool serving);

 private:
  // Written once by the watched thread, read by the looking one.
  std::atomic<clockid_t> clock_{0};
  std::atomic<bool> started_{false};
  // The looking thread's own.
  int64_t last_wall_ = 0;
  int64_t last_cpu_ = -1;
  bool busy_ = false;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_DEALING_H_
