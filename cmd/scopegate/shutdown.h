// SignalShutdown: the process's orderly end on SIGTERM or SIGINT.
//
// From construction on, the first SIGTERM or SIGINT starts a drain: Health
// turns to draining (so /-/ready answers 503 and balancers send new callers
// elsewhere), the requests in flight are given up to `grace` to finish, then
// the server is stopped, its Run returns, and the process can exit 0. A second
// SIGTERM or SIGINT during the drain ends the process at once, as the signal's
// default action would.
//
// The signals are awaited with an asio::signal_set on an io_context of the
// watcher's own (one small thread), so that the drain goes on whatever the
// serving threads are doing. No state is global beyond what the operating
// system's signal disposition itself is.
//
// Thread-safety: construct and destroy on one thread; requested() may be read
// from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_
#define SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cmd/scopegate/health.h"
#include "platform/http/http_server.h"

namespace scopegate {

class SignalShutdown {
 public:
  // `in_flight` reads the number of requests being served; `server`, `health`
  // and whatever `in_flight` reads must outlive this object.
  SignalShutdown(platform::HttpServer& server, Health& health, std::function<int64_t()> in_flight,
                 std::chrono::milliseconds grace);
  // Stops watching (the signals get their default action back).
  ~SignalShutdown();
  SignalShutdown(const SignalShutdown&) = delete;
  SignalShutdown& operator=(const SignalShutdown&) = delete;

  // True once a first signal has started the drain.
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  void OnSignal(int signal_number);
  void Drain();

  platform::HttpServer& server_;
  Health& health_;
  const std::function<int64_t()> in_flight_;
  const std::chrono::milliseconds grace_;
  std::atomic<bool> requested_{false};
  boost::asio::io_context ioc_;
  boost::asio::signal_set signals_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer poll_;
  std::thread thread_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_
