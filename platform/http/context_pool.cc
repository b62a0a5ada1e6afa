/*
 * Builds a fixed set of io_contexts, hands them out in rotation and runs them, one thread apiece,
 * until they are stopped. A work guard for each context keeps run() from returning just because
 * nothing is pending. Run blocks its caller and joins the other threads before it returns.
 */
#include "platform/http/context_pool.h"

#include <algorithm>
#include <thread>

namespace platform {

namespace asio = boost::asio;

ContextPool::ContextPool(unsigned threads) {
  const unsigned n = std::max(threads, 1u);
  contexts_.reserve(n);
  work_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: each context is run by one thread, so Asio
    // keeps completions on it instead of waking another.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

ContextPool::~ContextPool() = default;

asio::io_context& ContextPool::Next() {
  asio::io_context& c = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return c;
}

void ContextPool::Run(const std::function<void(std::exception_ptr)>& fault) {
  auto run = [&fault](asio::io_context& ioc) {
    for (;;) {
      try {
        // After a handler throws, run() may be called again without restart(), so the loop carries
        // on with the handlers still queued.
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
