/*
 * Each signal completes one wait on the watcher thread and reaches OnSignal, where the exchanged
 * flag tells the first from a later one.
 */
#include "cmd/scopegate/shutdown.h"

#include <csignal>

namespace scopegate {

SignalShutdown::SignalShutdown(platform::HttpServer& server, Health& health,
                               std::chrono::steady_clock::duration grace)
    : server_(server), health_(health), grace_(grace), signals_(ioc_, SIGTERM, SIGINT) {
  // Armed before the thread starts: run() returns at once when it has no work.
  Wait();
  thread_ = std::thread([this] { ioc_.run(); });
}

SignalShutdown::~SignalShutdown() {
  // Ends run() despite the pending wait, which would otherwise block the join.
  ioc_.stop();
  thread_.join();
}

void SignalShutdown::Wait() {
  signals_.async_wait([this](boost::system::error_code ec, int n) {
    if (!ec) OnSignal(n);
  });
}

void SignalShutdown::OnSignal(int signal_number) {
  if (requested_.exchange(true, std::memory_order_acq_rel)) {
    // A second signal: stop waiting for anyone.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  health_.Set(Health::Phase::kDraining);
  Wait();
  server_.Shutdown(grace_);
}

}  // namespace scopegate
