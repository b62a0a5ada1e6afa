#include "platform/concurrency/call_limit.h"

#include <algorithm>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;

// A caller waiting for a place. Its timer is touched only on the caller's executor: the
// thread that frees a place posts the wake-up there.
struct CallLimit::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  bool granted = false;  // guarded by the limit's mu_
};

CallLimit::Permit& CallLimit::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    limit_ = other.limit_;
    other.limit_ = nullptr;
  }
  return *this;
}

void CallLimit::Permit::Release() {
  if (limit_ != nullptr) limit_->Free();
  limit_ = nullptr;
}

void CallLimit::Free() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) {
      --in_use_;
      return;
    }
    // The place passes straight to the first waiter; in_use_ stays.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
  }
  asio::any_io_executor ex = next->executor;
  asio::post(ex, [next = std::move(next)] { next->timer.cancel(); });
}

asio::awaitable<CallLimit::Permit> CallLimit::Acquire(
    std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_use_ < places_ && queue_.empty()) {
      ++in_use_;
      co_return Permit(this);
    }
    queue_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard<std::mutex> lock(mu_);
  if (waiter->granted) co_return Permit(this);
  queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
  co_return Permit();
}

std::size_t CallLimit::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

std::size_t CallLimit::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace platform
