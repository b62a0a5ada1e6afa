#include "cmd/scopegate/shutdown.h"

#include <csignal>

namespace scopegate {

namespace {

// How often the drain looks whether the requests in flight have finished.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

}  // namespace

SignalShutdown::SignalShutdown(platform::HttpServer& server, Health& health,
                               std::function<int64_t()> in_flight, std::chrono::milliseconds grace)
    : server_(server),
      health_(health),
      in_flight_(std::move(in_flight)),
      grace_(grace),
      signals_(ioc_, SIGTERM, SIGINT),
      poll_(ioc_) {
  signals_.async_wait([this](boost::system::error_code ec, int n) {
    if (!ec) OnSignal(n);
  });
  thread_ = std::thread([this] { ioc_.run(); });
}

SignalShutdown::~SignalShutdown() {
  ioc_.stop();
  thread_.join();
}

void SignalShutdown::OnSignal(int signal_number) {
  if (requested_.exchange(true, std::memory_order_acq_rel)) {
    // A second signal: stop waiting for anyone.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  health_.Set(Health::Phase::kDraining);
  signals_.async_wait([this](boost::system::error_code ec, int n) {
    if (!ec) OnSignal(n);
  });
  deadline_ = std::chrono::steady_clock::now() + grace_;
  Drain();
}

void SignalShutdown::Drain() {
  if (in_flight_() <= 0 || std::chrono::steady_clock::now() >= deadline_) {
    server_.Stop();
    return;
  }
  poll_.expires_after(kDrainPoll);
  poll_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Drain();
  });
}

}  // namespace scopegate
