#include "platform/http/server_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/connection_registry.h"
#include "platform/http/watch_armer.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

ServerConnection::ServerConnection(asio::ip::tcp::socket s, const ServerOptions& o,
                                   ConnectionRegistry& r)
    : socket(std::move(s)),
      options(o),
      registry(r),
      watch_armer(&asio::use_service<WatchArmer>(static_cast<asio::io_context&>(
          asio::query(socket.get_executor(), asio::execution::context)))),
      watchdog(socket.get_executor()) {
  phase_since_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  registry.Register(this);
}

ServerConnection::~ServerConnection() {
  registry.ReleaseHeaderBytes(this);
  registry.Unregister(this);
}

void ServerConnection::SetDeadline(Clock::time_point t) {
  deadline = t;
  // A later deadline is seen when the armed one passes; an earlier one must
  // re-arm the timer now.
  if (t < armed) watchdog.cancel();
}

void ServerConnection::EnterPhase(Phase p, Clock::time_point now) {
  phase_since_ns.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  phase.store(p, std::memory_order_seq_cst);
}

void ServerConnection::AddHeaderBytes(size_t n) { registry.AddHeaderBytes(this, n); }

void ServerConnection::HeaderDone() { registry.ReleaseHeaderBytes(this); }

asio::awaitable<void> RunWatchdog(ServerConnection& c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    c.armed = c.deadline;
    c.watchdog.expires_at(c.armed);
    co_await c.watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    if (Clock::now() >= c.deadline) {
      // The operation in progress fails; the session then ends.
      c.timed_out = true;
      c.deadline = Clock::time_point::max();
      error_code ignored;
      c.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      c.socket.cancel(ignored);
    }
  }
}

}  // namespace platform
