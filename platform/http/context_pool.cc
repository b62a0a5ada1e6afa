#include "platform/http/context_pool.h"

#include <algorithm>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace platform {

namespace asio = boost::asio;

ContextPool::ContextPool(unsigned threads)
    : open_(std::make_unique<std::atomic<long>[]>(std::max(threads, 1u) + 1)) {
  const unsigned n = std::max(threads, 1u);
  contexts_.reserve(n);
  work_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: each context is run by one thread, so Asio keeps completions
    // on it instead of waking another. Its sockets keep their locks: the pooled client may
    // take an idle upstream connection made on another context and move its socket here,
    // from this thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

ContextPool::~ContextPool() = default;

asio::io_context& ContextPool::Next() {
  size_t fewest = 0;
  long least = open_[0].load(std::memory_order_relaxed);
  for (size_t i = 0; i < contexts_.size(); ++i) {
    const long n = open_[i].load(std::memory_order_relaxed);
    if (n < kFillConnections) return *contexts_[i];
    if (n < least) {
      least = n;
      fewest = i;
    }
  }
  return *contexts_[fewest];
}

std::atomic<long>& ContextPool::Count(const asio::any_io_executor& ex) {
  const asio::execution_context* home = &asio::query(ex, asio::execution::context);
  for (size_t i = 0; i < contexts_.size(); ++i) {
    if (contexts_[i].get() == home) return open_[i];
  }
  return open_[contexts_.size()];
}

void ContextPool::Run(const std::function<void(std::exception_ptr)>& fault) {
  auto run = [&fault](asio::io_context& ioc) {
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
    threads.emplace_back(run, std::ref(*contexts_[i]));
  }
  run(*contexts_[0]);
  for (std::thread& t : threads) t.join();
}

void ContextPool::Stop() {
  for (auto& c : contexts_) c->stop();
}

}  // namespace platform
