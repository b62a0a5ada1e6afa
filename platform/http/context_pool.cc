#include "platform/http/context_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/http/dealing.h"

namespace platform {

namespace asio = boost::asio;

ContextPool::ContextPool(unsigned threads) {
  const unsigned n = std::max(threads, 1u);
  open_ = std::make_unique<std::atomic<long>[]>(n + 1);
  loads_ = std::make_unique<ContextLoad[]>(n);
  dealt_open_ = std::make_unique<long[]>(n);
  dealt_busy_ = std::make_unique<bool[]>(n);
  contexts_.reserve(n);
  work_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // Each context is run by one thread, so Asio keeps completions on it instead of waking
    // another (as with a hint of 1), and its sockets' reads and writes take no lock: a
    // socket's reactor state is touched only by the thread of its context. The accepting
    // coroutine makes a connection's socket on its home context but starts nothing on it
    // before handing it over by a post; other threads reach a connection only through its
    // raw descriptor (connection_registry.h shuts it down); an idle upstream connection
    // taken by another thread is duplicated there and let go by its own (pooled_client.cc).
    // Posts, timers and registering descriptors keep Asio's locks: they do come from other
    // threads.
    contexts_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

ContextPool::~ContextPool() = default;

asio::io_context& ContextPool::Next() {
  const size_t n = contexts_.size();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  for (size_t i = 0; i < n; ++i) {
    dealt_open_[i] = open_[i].load(std::memory_order_relaxed);
    dealt_busy_[i] = loads_[i].Busy(now, dealt_open_[i] > 0);
  }
  return *contexts_[DealTo({dealt_open_.get(), n}, {dealt_busy_.get(), n})];
}

std::atomic<long>& ContextPool::Count(const asio::any_io_executor& ex) {
  const asio::execution_context* home = &asio::query(ex, asio::execution::context);
  for (size_t i = 0; i < contexts_.size(); ++i) {
    if (contexts_[i].get() == home) return open_[i];
  }
  return open_[contexts_.size()];
}

void ContextPool::Run(const std::function<void(std::exception_ptr)>& fault) {
  auto run = [&fault](asio::io_context& ioc, ContextLoad& load) {
    load.Start();
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        fault(std::current_exception());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back(run, std::ref(*contexts_[i]), std::ref(loads_[i]));
  }
  run(*contexts_[0], loads_[0]);
  for (std::thread& t : threads) t.join();
}

void ContextPool::Stop() {
  for (auto& c : contexts_) c->stop();
}

}  // namespace platform
