// ContextLoad: how busy one serving thread has been lately, read from its CPU clock, for
// the dealing of new connections (dealing.h).

#ifndef SCOPEGATE_PLATFORM_HTTP_CONTEXT_LOAD_H_
#define SCOPEGATE_PLATFORM_HTTP_CONTEXT_LOAD_H_

#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {

// The share of the time between two looks that the thread ran. Start is called once on the
// thread itself; Busy, the look, from one other thread (the dealing one), which keeps the
// last reading.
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

#endif  // SCOPEGATE_PLATFORM_HTTP_CONTEXT_LOAD_H_
