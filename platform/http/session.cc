#include "platform/http/session.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/concurrency/write_now.h"
#include "platform/http/response_framing.h"
#include "platform/http/response_write.h"
#include "platform/http/connection_registry.h"
#include "platform/http/request_context.h"
#include "platform/http/request_reader.h"
#include "platform/http/router.h"
#include "platform/http/server_connection.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint64_t kOptionsBodyLimit = 4096;
// After refusing a request, input is drained this long so that the answer is
// not lost to a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection's input buffer larger than this is given back between requests.
constexpr size_t kKeptBufferCapacity = 64 * 1024;
// Likewise the buffer of an answer's head: an answer with large fields does not leave its
// size behind on a connection that may then sit idle.
constexpr size_t kKeptHeadCapacity = 4 * 1024;

constexpr std::string_view kRefusedWord = "refused";
constexpr std::string_view kOptionsStarWord = "*";

// Parse errors of the request itself, as opposed to the connection ending.
bool IsBadRequest(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The server's answer to a request it cannot take, or nullopt for a failure
// that leaves nobody to answer (the connection ended or timed out).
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

// Closes the sending side, then reads and drops input for a short while so
// that what was just written reaches the peer before the socket closes.
asio::awaitable<void> LingeringClose(ServerConnection& c) {
  c.EnterPhase(ServerConnection::Phase::kDrop);
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&c]() -> asio::awaitable<void> {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(kTuple));
}

void Observe(const ServerConnection& c, std::string_view route, unsigned status,
             Clock::time_point start) {
  if (c.options.observer) c.options.observer(RequestRecord{route, status, Clock::now() - start});
}

// Answers a request the server refuses by itself (observed under `route`);
// the connection then closes.
asio::awaitable<void> Refuse(ServerConnection& c, http::status status, std::string_view text,
                             std::string_view route, Clock::time_point start) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body().assign(text);
  res.prepare_payload();
  c.SetTimeLimit(c.options.write_timeout);
  auto [ec, n] = co_await http::async_write(c.socket, res, kTuple);
  c.ClearDeadline();
  Observe(c, route, static_cast<unsigned>(status), start);
  if (!ec) co_await LingeringClose(c);
}

// Counts a request in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(ConnectionRegistry& r) : r_(r) { r_.in_flight().fetch_add(1); }
  ~InFlight() { r_.in_flight().fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ConnectionRegistry& r_;
};

}  // namespace

asio::awaitable<Session::Next> Session::ServeOne(ServerConnection& conn, const Router& router,
                                                 bool kept_alive, size_t& request_bytes) {
  RequestParser& parser =
      conn.parser_storage.emplace(std::piecewise_construct, std::make_tuple(),
                                  std::make_tuple(FieldAllocator<char>(&conn.fields)));
  parser.header_limit(static_cast<uint32_t>(conn.options.header_block_limit));
  parser.body_limit(conn.options.body_limit);
  const error_code ec = co_await ReadHeader(conn, parser, kept_alive);
  const Clock::time_point start = Clock::now();
  if (ec) {
    if (auto refusal = RefusalFor(ec)) {
      InFlight counted(conn.registry);
      co_await Refuse(conn, refusal->first, refusal->second, kRefusedWord, start);
    }
    co_return Next::kClose;
  }
  conn.EnterPhase(ServerConnection::Phase::kBusy, start);
  InFlight counted(conn.registry);

  HttpRequest& req = parser.get();
  conn.parser = &parser;
  conn.body = ServerConnection::Body::kUnread;
  conn.body_error = {};
  conn.continue_sent = false;
  conn.writer.Reset(&conn, &req);
  struct ForgetRequest {
    ServerConnection& c;
    ~ForgetRequest() {
      c.parser = nullptr;
      c.writer.Reset(nullptr, nullptr);
    }
  } forget{conn};

  const size_t hosts = req.count(http::field::host);
  std::optional<RequestContext>& ctx = conn.context_storage;
  ctx = RequestContext::FromTarget(req.target());
  if (!ctx || hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    co_await Refuse(conn, http::status::bad_request, "400 Bad Request", kRefusedWord, start);
    co_return Next::kClose;
  }

  HttpResponse& res =
      conn.response_storage.emplace(std::piecewise_construct, std::make_tuple(),
                                    std::make_tuple(FieldAllocator<char>(&conn.fields)));
  std::string_view route;
  if (req.method() == http::verb::options && req.target() == "*") {
    // "OPTIONS *" asks about the server, not a resource; a small body is read
    // and dropped, a larger one ends the connection after the answer.
    route = kOptionsStarWord;
    res.result(http::status::ok);
    if (!parser.is_done()) {
      const error_code dec = co_await DiscardRequestBody(conn, parser, kOptionsBodyLimit);
      if (dec == http::error::body_limit) {
        conn.close_after = true;
      } else if (dec) {
        if (auto refusal = RefusalFor(dec)) {
          co_await Refuse(conn, refusal->first, refusal->second, route, start);
        }
        co_return Next::kClose;
      }
      conn.body = ServerConnection::Body::kRead;
    }
  } else {
    ctx->conn_ = &conn;
    ctx->started_ = start;
    bool failed = false;
    try {
      co_await router.Serve(res, req, *ctx);
    } catch (...) {
      failed = true;
    }
    route = ctx->route();
    if (failed) res = HttpResponse{http::status::internal_server_error, 11};
  }
  if (conn.body == ServerConnection::Body::kRead) request_bytes = req.body().size();

  ResponseWriter& writer = conn.writer;
  if (writer.begun()) {
    Observe(conn, route, writer.status(), start);
    if (writer.state() != ResponseWriter::State::kFinished) co_return Next::kReset;
  } else if (conn.body == ServerConnection::Body::kFailed) {
    // The request was lost with its body; what the handler wrote is not sent.
    if (auto refusal = RefusalFor(conn.body_error)) {
      co_await Refuse(conn, refusal->first, refusal->second, route, start);
    }
    co_return Next::kClose;
  } else if (writer.state() == ResponseWriter::State::kFailed) {
    co_return Next::kReset;  // aborted before it began
  } else {
    const bool keep = res.keep_alive() && KeepAliveAfter(conn, req, res.result_int());
    if (!keep) conn.close_after = true;
    res.version(req.version() >= 11 ? 11 : 10);
    res.keep_alive(keep);
    if (BodyForbidden(res.result())) res.body().clear();
    res.prepare_payload();
    error_code wec;
    conn.SetTimeLimit(conn.options.write_timeout);
    std::string& head = conn.response_head;
    head.clear();
    AppendHead(res, &head);
    // The answer to HEAD carries the length its body would have, not the body.
    const ResponsePieces answer{asio::buffer(head), req.method() == http::verb::head
                                                      ? asio::const_buffer()
                                                      : asio::buffer(res.body())};
    const size_t written = WriteNow(conn.socket, answer, &wec);
    if (!wec && written < asio::buffer_size(answer)) {
      std::tie(wec, std::ignore) =
          co_await asio::async_write(conn.socket, Unwritten(answer, written), kTuple);
    }
    conn.ClearDeadline();
    if (head.capacity() > kKeptHeadCapacity) std::string().swap(head);
    Observe(conn, route, res.result_int(), start);
    if (wec) co_return Next::kClose;
  }

  const bool body_pending = !parser.is_done() && conn.body != ServerConnection::Body::kRead;
  if (conn.close_after ||
      !KeepAliveAfter(conn, req, writer.begun() ? writer.status() : res.result_int())) {
    if (body_pending) {
      // The caller may still be sending: an abrupt close would reset the
      // connection and could destroy the answer before the caller reads it.
      co_await LingeringClose(conn);
    } else {
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return Next::kClose;
  }
  if (body_pending) {
    conn.EnterPhase(ServerConnection::Phase::kDrop);
    if (co_await DiscardRequestBody(conn, parser, conn.options.unread_body_limit)) {
      co_await LingeringClose(conn);
      co_return Next::kClose;
    }
  }
  co_return Next::kServeNext;
}

asio::awaitable<void> Session::Loop(ServerConnection& conn, const Router& router) {
  for (bool kept_alive = false;; kept_alive = true) {
    size_t request_bytes = 0;
    const Next next = co_await ServeOne(conn, router, kept_alive, request_bytes);
    if (conn.parser_storage) {
      request_bytes = std::max(request_bytes, conn.parser_storage->get().body().capacity());
    }
    // The request's parser (its body with it), context and answer go with the
    // request: a connection waiting for its next one holds none of them.
    // Each goes before what it refers to: the context (the request's target), then the
    // answer and the parser, then the fields they were laid out in.
    conn.context_storage.reset();
    conn.response_storage.reset();
    conn.parser_storage.reset();
    conn.fields.Reset();
    GiveBackMemory(conn, request_bytes, next == Next::kServeNext);
    if (next == Next::kReset) {
      // An answer that began but did not complete must not look complete: a
      // reset, not an orderly end of the stream.
      error_code ignored;
      conn.socket.set_option(asio::socket_base::linger(true, 0), ignored);
      conn.socket.close(ignored);
      co_return;
    }
    if (next == Next::kClose) co_return;
  }
}

void Session::GiveBackMemory(ServerConnection& conn, size_t request_bytes, bool serve_next) {
  // Memory a large request took goes back to the system, not to the next
  // request's high-water mark, however the connection goes on or ends.
  const bool large = request_bytes >= conn.options.trim_after_body ||
                     conn.buffer.capacity() >= conn.options.trim_after_body;
  if (!serve_next) {
    conn.buffer = {};
  } else if (conn.buffer.capacity() > kKeptBufferCapacity &&
             conn.buffer.size() < kKeptBufferCapacity) {
    conn.buffer.shrink_to_fit();
  }
  // Every arena of the C library's, not only this thread's: a request's
  // memory may have been freed on another thread.
  if (large) ::malloc_trim(0);
}

asio::awaitable<void> Session::Serve(tcp::socket socket, const Router& router,
                                     ConnectionRegistry& registry, const ServerOptions& options) {
  ServerConnection conn(std::move(socket), options, registry);
  co_await (Loop(conn, router) || RunWatchdog(conn));
}

}  // namespace platform
