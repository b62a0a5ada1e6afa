// Coalescer makes concurrent calls that share a key share one run of their
// operation. The first caller for a key (the leader) runs the operation on its
// own coroutine; callers that arrive while it runs (the joiners) wait for it
// and receive a copy of the same outcome. Once the outcome is published the key
// is free again, and the next call runs the operation anew: nothing is
// remembered beyond the run.
//
// Waiting never blocks a thread. A joiner parks its completion handler in the
// key's in-flight record and suspends; the leader, after storing the outcome,
// posts each parked handler to that joiner's own executor, so a joiner resumes
// on the executor it called from (a strand stays a strand), never on the
// leader's. The table lock is held only to consult or change the table and
// the records in it, never while the operation runs or a joiner resumes.
//
// Every joiner is released, whatever happens to the run:
//  - the operation returns a value (an error value included): all receive it;
//  - the operation throws: the leader and every joiner get the same exception;
//  - the leader's coroutine is destroyed before the operation ends (its
//    io_context shut down): the joiners are resumed, or destroyed with their
//    own io_context, with boost::system::system_error(operation_aborted).
// Joiners have no time limit of their own and do not react to cancellation:
// they wait as long as the leader's operation takes, so the operation must be
// bounded. An operation must not call Do with its own key (it would wait for
// itself).
//
// Thread-safety: all methods may be called concurrently from any thread.
// REQUIRES: the Coalescer outlives every Do call on it, and each io_context
// whose coroutines call Do outlives the runs those coroutines joined.
#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_COALESCER_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_COALESCER_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform {

template <class T>
class Coalescer {
 public:
  using Operation = std::function<boost::asio::awaitable<T>()>;

  Coalescer() = default;
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Runs `op` on the calling coroutine when no operation with `key` is
  // running and yields its outcome; otherwise waits for the running one and
  // yields a copy of its outcome (or rethrows its exception).
  // REQUIRES: T is copy-constructible.
  // Note: g++ 12 mishandles temporaries of a co_await expression when the
  // suspended coroutine is destroyed rather than resumed (its io_context shut
  // down): build `op` as a named variable, not as a lambda temporary in the
  // call, wherever that can happen.
  boost::asio::awaitable<T> Do(std::string key, Operation op);

  // Number of keys whose operation is running.
  size_t InFlight() const {
    std::lock_guard lock(mu_);
    return table_.size();
  }

  // Number of callers that have joined a running operation instead of
  // running their own, since construction.
  uint64_t Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }

  // Number of callers that joined the running operation for `key` (the
  // leader not counted); 0 when none runs.
  size_t Waiters(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::string(key));
    return it == table_.end() ? 0 : it->second->joined;
  }

 private:
  using Signature = void(std::exception_ptr, std::optional<T>);

  struct Waiter {
    boost::asio::any_io_executor executor;  // tracks work: keeps its io_context running
    boost::asio::any_completion_handler<Signature> handler;
  };

  // One run of an operation. Guarded by mu_.
  struct Record {
    size_t joined = 0;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> outcome;
    std::vector<Waiter> waiters;
  };

  // Publishes the leader's outcome exactly once; if the leader's frame is
  // destroyed first, publishes operation_aborted from its destructor.
  class Publication {
   public:
    Publication(Coalescer* owner, std::string key, std::shared_ptr<Record> record)
        : owner_(owner), key_(std::move(key)), record_(std::move(record)) {}
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;
    ~Publication() {
      if (record_) {
        Publish(std::make_exception_ptr(
                    boost::system::system_error(boost::asio::error::operation_aborted)),
                std::nullopt);
      }
    }
    void Publish(std::exception_ptr error, const std::optional<T>& outcome) {
      owner_->Publish(key_, std::exchange(record_, nullptr), std::move(error), outcome);
    }

   private:
    Coalescer* owner_;
    std::string key_;
    std::shared_ptr<Record> record_;
  };

  void Publish(const std::string& key, std::shared_ptr<Record> record, std::exception_ptr error,
               const std::optional<T>& outcome);
  static void Release(Waiter waiter, std::exception_ptr error, std::optional<T> outcome);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Record>> table_;  // guarded by mu_
  uint64_t joins_ = 0;                                               // guarded by mu_
};

template <class T>
boost::asio::awaitable<T> Coalescer<T>::Do(std::string key, Operation op) {
  namespace asio = boost::asio;
  std::shared_ptr<Record> record;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = table_.try_emplace(key);
    if (inserted) {
      it->second = std::make_shared<Record>();
      leader = true;
    } else {
      ++it->second->joined;
      ++joins_;
    }
    record = it->second;
  }

  if (!leader) {
    asio::any_io_executor own = co_await asio::this_coro::executor;
    std::optional<T> outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
            [this, &record, &own](auto handler) {
              Waiter waiter{asio::prefer(asio::get_associated_executor(handler, own),
                                         asio::execution::outstanding_work.tracked),
                            std::move(handler)};
              std::unique_lock lock(mu_);
              if (!record->done) {
                record->waiters.push_back(std::move(waiter));
                return;
              }
              // The run ended between joining and parking: its outcome is final.
              std::exception_ptr error = record->error;
              std::optional<T> outcome = record->outcome;
              lock.unlock();
              Release(std::move(waiter), std::move(error), std::move(outcome));
            },
            asio::use_awaitable);
    co_return std::move(*outcome);
  }

  Publication publication(this, std::move(key), record);
  std::exception_ptr error;
  std::optional<T> outcome;
  try {
    outcome.emplace(co_await op());
  } catch (...) {
    error = std::current_exception();
  }
  publication.Publish(error, outcome);
  if (error) std::rethrow_exception(error);
  co_return std::move(*outcome);
}

template <class T>
void Coalescer<T>::Publish(const std::string& key, std::shared_ptr<Record> record,
                           std::exception_ptr error, const std::optional<T>& outcome) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    record->done = true;
    record->error = error;
    // Kept only while someone that already joined may still come to park.
    if (record->joined > record->waiters.size()) record->outcome = outcome;
    waiters.swap(record->waiters);
    auto it = table_.find(key);
    if (it != table_.end() && it->second == record) table_.erase(it);
  }
  for (Waiter& w : waiters) Release(std::move(w), error, outcome);
}

template <class T>
void Coalescer<T>::Release(Waiter waiter, std::exception_ptr error, std::optional<T> outcome) {
  auto executor = std::move(waiter.executor);
  boost::asio::post(executor, [handler = std::move(waiter.handler), error = std::move(error),
                               outcome = std::move(outcome)]() mutable {
    std::move(handler)(std::move(error), std::move(outcome));
  });
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_COALESCER_H_
