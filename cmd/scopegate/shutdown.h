// SignalShutdown: the process's orderly end on SIGTERM or SIGINT.
//
// From construction on, the first SIGTERM or SIGINT turns Health to draining
// (so /-/ready answers 503 while anything still reaches it) and asks the
// server for a Shutdown: it stops accepting, lets the requests in flight
// finish within `grace`, and its Run returns, after which the process exits 0.
// A second SIGTERM or SIGINT ends the process at once, as the signal's default
// action would.
//
// The signals are awaited with an asio::signal_set on an io_context of the
// watcher's own, run by one small thread: the server's threads may all be
// busy, and its Shutdown may be called from any thread. No state is global
// beyond the operating system's signal disposition itself.
//
// Thread-safety: construct and destroy on one thread; requested() may be read
// from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_
#define SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/scopegate/health.h"
#include "platform/http/http_server.h"

namespace scopegate {

class SignalShutdown {
 public:
  // `server` and `health` must outlive this object.
  SignalShutdown(platform::HttpServer& server, Health& health,
                 std::chrono::steady_clock::duration grace);
  // Stops watching (the signals get their default action back).
  ~SignalShutdown();
  SignalShutdown(const SignalShutdown&) = delete;
  SignalShutdown& operator=(const SignalShutdown&) = delete;

  // True once a first signal has started the drain.
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  void Wait();
  void OnSignal(int signal_number);

  platform::HttpServer& server_;
  Health& health_;
  const std::chrono::steady_clock::duration grace_;
  std::atomic<bool> requested_{false};
  boost::asio::io_context ioc_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SHUTDOWN_H_
