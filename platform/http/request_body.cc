// The request's body on demand: RequestContext::ReadBody and writer().

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/request_context.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_framing.h"
#include "platform/http/server_connection.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;

// Answers from the state the connection recorded: a finished read gives the body again, a failed
// one its stored error. nullopt leaves that state at kUnread, which is what lets ReadBody go on to
// the socket.
std::optional<result<std::string_view>> RequestContext::TryReadBody() {
  if (!conn_) return std::string_view();
  ServerConnection& c = *conn_;
  RequestParser& parser = *c.parser();
  switch (c.body()) {
    case ServerConnection::Body::kRead:
      return std::string_view(parser.get().body());
    case ServerConnection::Body::kFailed:
      return c.body_error();
    case ServerConnection::Body::kUnread:
      break;
  }
  if (parser.is_done()) {  // nothing to wait for: no body, or all of it came with the header
    c.SetBodyRead();
    return std::string_view(parser.get().body());
  }
  return std::nullopt;
}

asio::awaitable<result<std::string_view>> RequestContext::ReadBody() {
  if (std::optional<result<std::string_view>> done = TryReadBody()) co_return *done;
  // conn_ cannot be null here, since TryReadBody has already answered for a context without a
  // connection.
  ServerConnection& c = *conn_;
  RequestParser& parser = *c.parser();
  // Reached only while part of the body is outstanding, so a body that came whole with its header
  // gets no interim answer.
  if (ExpectsContinue(parser.get()) && !c.continue_sent()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Set before the write suspends, so the interim answer is never started twice, even if this
    // write fails.
    c.SetContinueSent();
    c.SetTimeLimit(c.options().write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket(), asio::buffer(kContinue),
                                              asio::as_tuple(asio::use_awaitable));
    // Cleared before the error check, so the write's time limit outlives neither outcome.
    c.ClearDeadline();
    if (ec) {
      c.SetBodyFailed(ec);
      co_return ec;
    }
  }
  const error_code ec = co_await ReadRequestBody(c, parser);
  if (ec) {
    // Recorded so that a later call returns this same error through TryReadBody instead of reading
    // again.
    c.SetBodyFailed(ec);
    co_return ec;
  }
  c.SetBodyRead();
  co_return std::string_view(parser.get().body());
}

ResponseWriter& RequestContext::writer() {
  // Outside the server every call of this writer fails without changing it.
  static ResponseWriter unconnected;
  return conn_ ? conn_->writer() : unconnected;
}

}  // namespace platform
