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
// Dealing. A new connection goes to the context DealTo (dealing.h) picks from the
// connections each serves and how busy each thread has lately been: at a low load a few
// threads are busy and the others sleep, at a high load the connections are spread evenly.
//
// Thread-safety: Next is called by the accepting coroutine only. context(), size(),
// Opened, Closed and Stop may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_
#define SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/context_load.h"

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

  // The context a new connection goes to (see Dealing above).
  boost::asio::io_context& Next();

  // A connection begins or ends on the context that runs `ex` (one of this pool's); counted
  // for Next. Each Opened is followed by one Closed with the same context.
  void Opened(const boost::asio::any_io_executor& ex) { Count(ex).fetch_add(1); }
  void Closed(const boost::asio::any_io_executor& ex) { Count(ex).fetch_sub(1); }

  // Runs every context, the first on the calling thread and each other on a
  // thread of its own, until Stop. A completion handler that throws is
  // reported to `fault` and serving goes on. REQUIRES: called once.
  void Run(const std::function<void(std::exception_ptr)>& fault);

  // Makes Run return soon: every context stops, whatever is in flight.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::atomic<long>& Count(const boost::asio::any_io_executor& ex);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Connections served by each context (indexed as contexts_); a lone count past the pool's
  // own for an executor of another context.
  std::unique_ptr<std::atomic<long>[]> open_;
  // How busy each context's thread is (indexed as contexts_), and Next's own copies of the
  // counts it deals by.
  std::unique_ptr<ContextLoad[]> loads_;
  std::unique_ptr<long[]> dealt_open_;
  std::unique_ptr<bool[]> dealt_busy_;
  // Keeps the contexts without a listening socket running while they are idle.
  std::vector<WorkGuard> work_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_CONTEXT_POOL_H_
