// ContextPool: the server's serving threads, one io_context each.
//
// Every thread runs an io_context of its own, made for a single thread (no
// hand-offs inside Asio's scheduler, no wake-ups of a sibling thread). A
// connection is given to one context when it is accepted and lives there to
// its end: its coroutine, its time limits and the upstream exchanges it makes
// all complete on that one thread, with no strand and no lock between them.
// Work reaches a context from another thread only by posting to it (the
// accepted connection itself, a coalesced validation's result, a libcurl
// transfer's outcome), which Asio makes safe.
//
// Thread-safety: Next is called by the accepting coroutine only. context(),
// size() and Stop may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_
#define SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

class ContextPool {
 public:
  // REQUIRES: threads >= 1 (0 is taken as 1).
  explicit ContextPool(unsigned threads);
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }

  // The context a new connection goes to: each in turn.
  boost::asio::io_context& Next();

  // Runs every context, the first on the calling thread and each other on a
  // thread of its own, until Stop. A completion handler that throws is
  // reported to `fault` and serving goes on. REQUIRES: called once.
  void Run(const std::function<void(std::exception_ptr)>& fault);

  // Makes Run return soon: every context stops, whatever is in flight.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keeps the contexts without a listening socket running while they are idle.
  std::vector<WorkGuard> work_;
  std::size_t next_ = 0;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_
