// CallLimit bounds how many calls to a service are in flight at once; the callers beyond the
// bound wait, asynchronously, for a place until their deadline.
//
// Used in front of a client whose calls a stranger can cause (identity validations for junk
// tokens), so that no flood of callers turns the process into a load generator against that
// service. Places are given in the order callers asked for them.
//
// Thread-safety: Acquire may be called from any number of threads at once; a Permit may be
// dropped on any thread. The limit must outlive every Permit and every Acquire in flight.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_CALL_LIMIT_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_CALL_LIMIT_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace platform {

class CallLimit {
 public:
  // Holds one place while it lives; an empty Permit holds none.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { Release(); }
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class CallLimit;
    explicit Permit(CallLimit* limit) : limit_(limit) {}
    void Release();
    CallLimit* limit_ = nullptr;
  };

  // REQUIRES: places >= 1.
  explicit CallLimit(std::size_t places) : places_(places) {}
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  // Completes with a Permit as soon as a place is free, or with an empty one when `deadline`
  // passes first or the awaiting coroutine is cancelled. Resumes on the caller's executor.
  // REQUIRES: that executor runs one handler at a time (a strand, or an io_context run by one
  // thread), as the wake-up is posted to it.
  boost::asio::awaitable<Permit> Acquire(std::chrono::steady_clock::time_point deadline);

  // Places taken now, and callers waiting for one (for tests and figures).
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void Free();

  const std::size_t places_;
  mutable std::mutex mu_;
  std::size_t in_use_ = 0;                     // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mu_
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_CALL_LIMIT_H_
