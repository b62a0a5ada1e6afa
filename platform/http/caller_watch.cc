#include "platform/http/caller_watch.h"

#include <cstdlib>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;

namespace {

// Stop's wait for the watch's end. The waiting coroutine's handler is kept
// type-erased in the watch; the recycling allocator takes its memory from the
// thread's cache instead of the heap.
auto JoinToken() {
  return asio::bind_allocator(asio::recycling_allocator<void>(), asio::use_awaitable);
}

}  // namespace

CallerWatch::CallerWatch(RequestContext& ctx) : ctx_(ctx) {
  // A caller already seen gone is reported at once (the watch ends within Start), so that
  // the operation is not started for it.
  WatchArmer* armer = ctx.watch_armer();
  if (armer != nullptr && !ctx.peer_closed()) {
    armer->Queue(this);
  } else {
    Start();
  }
}

CallerWatch::~CallerWatch() {
  // Destroyed while its watch waits, the watch's completion would run on a
  // dead object: a broken contract, stopped here rather than left to chance.
  if (watching_) std::abort();
  if (queued()) WatchArmer::Remove(this);  // unwound before it began
}

void CallerWatch::Start() {
  watching_ = true;
  // The completion runs on the thread that serves the connection, where the
  // socket's operations complete; it may run before this returns (a close
  // seen already, or a context without a connection).
  ctx_.AsyncPeerClosed(asio::bind_cancellation_slot(
      stop_.slot(), [this](boost::system::error_code ec) { Ended(ec); }));
}

bool CallerWatch::TryStop() {
  if (queued()) WatchArmer::Remove(this);
  return !watching_;
}

void CallerWatch::Ended(const boost::system::error_code& ec) {
  watching_ = false;
  if (!ec) {
    left_ = true;
    caller_left_.emit(asio::cancellation_type::terminal);
  }
  if (waiter_) {
    // Resumes Stop's coroutine, which may destroy this watch: nothing of it is
    // touched afterwards.
    asio::any_completion_handler<void()> waiter(std::move(waiter_));
    std::move(waiter)();
  }
}

asio::awaitable<bool> CallerWatch::Stop() {
  if (watching_) {
    stop_.emit(asio::cancellation_type::terminal);
    // A cancelled read completes through the event loop, never within emit.
    auto join = JoinToken();
    co_await asio::async_initiate<decltype(join), void()>(
        [this](auto handler) {
          if (watching_) {
            // Swapped in: Boost 1.81's move assignment of any_completion_handler
            // wraps the handler in itself, endlessly.
            asio::any_completion_handler<void()> waiter(std::move(handler));
            waiter_.swap(waiter);
          } else {
            std::move(handler)();
          }
        },
        join);
  }
  co_return left_;
}

}  // namespace platform
