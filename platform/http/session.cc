#include "platform/http/session.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/request_context.h"
#include "platform/http/request_reader.h"
#include "platform/http/router.h"
#include "platform/http/server_connection.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint64_t kOptionsBodyLimit = 4096;
// After refusing a request, input is drained this long so that the answer is
// not lost to a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Parse errors of the request itself, as opposed to the connection ending.
bool IsBadRequest(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Closes the sending side, then reads and drops input for a short while so
// that what was just written reaches the peer before the socket closes.
asio::awaitable<void> LingeringClose(ServerConnection& c) {
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&c]() -> asio::awaitable<void> {
    char sink[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(kTuple));
}

// Answers a request the server refuses before routing, then closes.
asio::awaitable<void> Refuse(ServerConnection& c, http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body().assign(text);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(c.socket, res, kTuple);
  if (!ec) co_await LingeringClose(c);
}

// The server's answer to a request it cannot take, or nullopt for a failure
// that leaves nobody to answer (the connection ended).
std::optional<std::pair<http::status, std::string_view>> RefusalFor(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return std::pair{http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large"};
  }
  if (ec == http::error::body_limit) {
    return std::pair{http::status::payload_too_large, "413 Request Entity Too Large"};
  }
  if (IsBadRequest(ec)) return std::pair{http::status::bad_request, "400 Bad Request"};
  return std::nullopt;
}

bool BodyForbidden(http::status s) {
  return http::to_status_class(s) == http::status_class::informational ||
         s == http::status::no_content || s == http::status::not_modified;
}

}  // namespace

asio::awaitable<void> Session::Serve(tcp::socket socket, const Router& router,
                                     const ServerOptions& options) {
  ServerConnection conn(std::move(socket), options);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(options.header_block_limit));
    parser.body_limit(options.body_limit);
    const error_code ec = co_await ReadHeader(conn, parser);
    if (ec) {
      if (auto refusal = RefusalFor(ec)) co_await Refuse(conn, refusal->first, refusal->second);
      co_return;
    }

    HttpRequest& req = parser.get();
    const size_t hosts = req.count(http::field::host);
    std::optional<RequestContext> ctx = RequestContext::FromTarget(req.target());
    if (!ctx || hosts > 1 || (hosts == 0 && req.version() >= 11)) {
      co_await Refuse(conn, http::status::bad_request, "400 Bad Request");
      co_return;
    }

    // "OPTIONS *" asks about the server, not a resource; a small body is read
    // and dropped, a larger one ends the connection after the answer.
    const bool options_star = req.method() == http::verb::options && req.target() == "*";
    bool close_after = false;
    if (options_star) {
      parser.body_limit(kOptionsBodyLimit);
      if (parser.content_length() && *parser.content_length() > kOptionsBodyLimit) {
        close_after = true;
      }
    }
    if (!parser.is_done() && !close_after) {
      if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
        if (wec) co_return;
      }
      const error_code rec = co_await ReadBody(conn, parser);
      if (rec == http::error::body_limit && options_star) {
        close_after = true;
      } else if (rec) {
        if (auto refusal = RefusalFor(rec)) {
          co_await Refuse(conn, refusal->first, refusal->second);
        }
        co_return;
      }
    }

    HttpResponse res;
    if (options_star) {
      res.result(http::status::ok);
    } else {
      ctx->conn_ = &conn;
      bool failed = false;
      try {
        co_await router.Serve(res, req, *ctx);
      } catch (...) {
        failed = true;
      }
      if (failed) res = HttpResponse{http::status::internal_server_error, 11};
    }

    const bool keep = !close_after && !conn.peer_closed && req.keep_alive() && res.keep_alive();
    res.version(req.version() >= 11 ? 11 : 10);
    res.keep_alive(keep);
    if (BodyForbidden(res.result())) res.body().clear();
    res.prepare_payload();
    error_code wec;
    if (req.method() == http::verb::head) {
      // The answer to HEAD carries the length its body would have, not the body.
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(conn.socket, sr, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(conn.socket, res, kTuple);
    }
    if (wec) co_return;
    if (close_after) {
      co_await LingeringClose(conn);
      co_return;
    }
    if (!keep) {
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace platform
