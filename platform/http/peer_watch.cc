// Watching the caller's socket while a handler works: RequestContext's
// PeerClosed, TryPeerClosed and peer_closed.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/request_context.h"
#include "platform/http/server_connection.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The least a watching read takes in. It reads into the room the connection's
// buffer already has, so that watching allocates nothing in the common case
// (nothing arrives); a pipelined request is taken in over several reads.
constexpr size_t kMinWatchRead = 512;
// Input past the watch limit is read into this and dropped.
constexpr size_t kSinkSize = 4096;

asio::mutable_buffer WatchRoom(ServerConnection& c) {
  const size_t room = c.buffer().capacity() - c.buffer().size();
  return c.buffer().prepare(room < kMinWatchRead ? kMinWatchRead : room);
}

asio::awaitable<void> WaitUntilCancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

}  // namespace

bool RequestContext::peer_closed() const { return conn_ && conn_->peer_closed(); }

WatchArmer* RequestContext::watch_armer() const { return conn_ ? conn_->watch_armer() : nullptr; }

asio::ip::tcp::socket& RequestContext::WatchSocket() { return conn_->socket(); }

asio::mutable_buffer RequestContext::WatchBuffer() {
  ServerConnection& c = *conn_;
  // Past the limit the next request is lost anyway; reading on is what
  // notices the caller leaving. What is dropped may be written by any watch of
  // this thread: it is never read.
  thread_local char sink[kSinkSize];
  return c.buffer().size() < c.options().peer_watch_limit ? WatchRoom(c) : asio::buffer(sink);
}

bool RequestContext::WatchSaw(const error_code& ec, size_t n) {
  ServerConnection& c = *conn_;
  if (c.buffer().size() < c.options().peer_watch_limit) {
    c.buffer().commit(n);
  } else if (n != 0) {
    c.SetInputLost();
  }
  if (ec) c.SetPeerClosed();  // EOF, or an error on the connection
  return c.peer_closed();
}

bool RequestContext::TryPeerClosed() {
  if (!conn_) return false;
  ServerConnection& c = *conn_;
  // Every operation on this socket is asynchronous and none is pending, so a
  // plain non-blocking receive is safe here; MSG_DONTWAIT keeps the socket's
  // own mode untouched (no ioctl per call).
  const int fd = c.socket().native_handle();
  while (!c.peer_closed()) {
    const asio::mutable_buffer into = WatchBuffer();
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n > 0) {
      WatchSaw({}, static_cast<size_t>(n));
    } else {
      WatchSaw(n == 0 ? error_code(asio::error::eof)
                      : error_code(errno, boost::system::system_category()),
               0);
    }
  }
  return c.peer_closed();
}

asio::awaitable<void> RequestContext::PeerClosed() {
  // A cancellation ends the wait quietly; the caller learns of it from the
  // operator it raced us with.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!conn_) {
    co_await WaitUntilCancelled();
    co_return;
  }
  while (!conn_->peer_closed()) {
    auto [ec, n] = co_await WatchSocket().async_read_some(DrainAwareBuffer{WatchBuffer()}, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    WatchSaw(ec, n);
    // Data arrived just as we were cancelled: a new read would not see the
    // cancellation, so stop here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

}  // namespace platform
