#include "platform/http/accept_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/listen_address.h"
#include "platform/net/drain_aware_read.h"
#include "platform/net/error_text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLastBackoff = std::chrono::milliseconds(1000);

bool OutOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Accept failures that pass: the process is out of descriptors or memory for
// a moment, or one connection died before it was accepted.
bool IsTransientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void SetConnectionOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Answers are written at once where the socket takes them (response_write.h); a full
  // socket must say so rather than block the thread.
  socket.non_blocking(true, ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Reads learn whether they left the socket empty (drain_aware_read.h).
  ReportDrains(socket);
  // Probe an idle peer every 15 s so that a vanished caller is noticed.
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

asio::awaitable<Result<void>> AcceptLoop(tcp::acceptor& acceptor, std::string_view listen_text,
                                         AcceptHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(
        hooks.home ? hooks.home() : asio::any_io_executor(acceptor.get_executor()), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Result<void>();
    if (ec) {
      if (!IsTransientAcceptError(ec)) {
        co_return Fail(ErrorKind(ec),
                       "accept tcp " + std::string(listen_text) + ": " + ErrorText(ec));
      }
      if (OutOfDescriptors(ec) && hooks.reclaim && hooks.reclaim()) {
        // The closed connections give their descriptors back as their
        // sessions end, on their own threads: a moment, not a back-off.
        asio::steady_timer pause(ex, kFirstBackoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
      backoff = std::clamp(backoff * 2, kFirstBackoff, kLastBackoff);
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    tcp::socket socket(std::move(accepted));  // executor: the connection's home
    SetConnectionOptions(socket);
    hooks.serve(std::move(socket));
  }
}

}  // namespace platform
