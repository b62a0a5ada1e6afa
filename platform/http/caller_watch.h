// CallerWatch: watching the caller's connection beside one operation of a
// handler, so that the caller leaving cancels that operation. The watch is a
// plain operation (RequestContext::AsyncPeerClosed) and the watched operation
// is cancelled through a slot it binds: no coroutine is spawned and no
// parallel group is made, which matters on a path taken once per request.
//
//   CallerWatch watch(ctx);
//   ... co_await op(..., watch.slot()) ...   // ends early when the caller leaves
//   const bool left = watch.TryStop() ? watch.left() : co_await watch.Stop();
//
// The watch is queued at construction and begins (RequestContext::AsyncPeerClosed)
// once the operation has run for about WatchArmer::kWatchAfter: most operations
// end before and are never watched (watch_armer.h). A context that was not made
// by the server, or whose caller is already seen gone, is watched at once (its
// watch ends at once). When the watch sees
// the caller's connection closed, it emits a terminal cancellation on slot(),
// which ends the operation bound to it at that moment. TryStop ends a watch that
// has not begun; Stop ends one that reads, cancelling the read, and completes
// once it has ended. Input that arrives meanwhile is kept for the next request,
// as AsyncPeerClosed keeps it.
//
// UnlessCallerLeaves below runs the whole race and is the form to use: the
// watch must have ended before it is destroyed, on every path, since its
// completion refers to it. (The forwarder's exchange, made on every request,
// writes the same race out in its own frame, to spare the coroutine frame.)
//
// Not thread-safe: made, stopped and destroyed on the handler's own thread,
// with no other watch of the context in flight.

#ifndef SCOPEGATE_PLATFORM_HTTP_CALLER_WATCH_H_
#define SCOPEGATE_PLATFORM_HTTP_CALLER_WATCH_H_

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request_context.h"
#include "platform/http/watch_armer.h"

namespace platform {

class CallerWatch : private WatchArmer::Waiting {
 public:
  explicit CallerWatch(RequestContext& ctx);
  ~CallerWatch();  // REQUIRES: the watch has ended (TryStop returned true, or Stop completed)

  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // The slot that the watched operation binds.
  boost::asio::cancellation_slot slot() { return caller_left_.slot(); }

  // True once the watch has seen the caller leave. It may already be true
  // when construction returns: the operation is then not worth starting.
  bool left() const { return left_; }

  // Stop's twin (coroutine_notes.h): ends a watch that has not begun, or has ended
  // already, and returns true; left() then
  // says whether the caller left. Returns false while the watch reads: Stop ends it then.
  bool TryStop();

  // Ends the watch; returns whether the caller left.
  boost::asio::awaitable<bool> Stop();

 private:
  void Start() override;  // from the armer, or at once without one
  void Ended(const boost::system::error_code& ec);

  RequestContext& ctx_;
  boost::asio::cancellation_signal caller_left_;  // emitted when the caller leaves
  boost::asio::cancellation_signal stop_;         // ends the watch
  bool watching_ = false;
  bool left_ = false;
  boost::asio::any_completion_handler<void()> waiter_;  // Stop, waiting for the end
};

// Runs the operation that `start(slot)` returns (an awaitable<T>, cancelled
// through `slot`) while watching the caller's connection. Returns what it made
// and whether the caller left; when the caller left before the operation
// began, it is not started and T{} is returned. An exception of the operation
// is rethrown once the watch has ended. `start` is the caller's, taken by
// reference (coroutine_notes.h).
template <typename T, typename Start>
boost::asio::awaitable<std::pair<T, bool>> UnlessCallerLeaves(RequestContext& ctx, Start& start) {
  CallerWatch watch(ctx);
  std::optional<T> made;
  std::exception_ptr failure;
  if (!watch.left()) {
    try {
      made.emplace(co_await start(watch.slot()));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  bool left = false;
  if (watch.TryStop()) {
    left = watch.left();
  } else {
    left = co_await watch.Stop();
  }
  if (failure) std::rethrow_exception(failure);
  if (!made) made.emplace();
  co_return std::pair<T, bool>{std::move(*made), left};
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_CALLER_WATCH_H_
