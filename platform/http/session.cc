#include "platform/http/session.h"

#include <malloc.h>

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/connection_registry.h"
#include "platform/http/request_context.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_framing.h"
#include "platform/http/router.h"
#include "platform/http/server_connection.h"
#include "platform/net/write_now.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint64_t kOptionsBodyLimit = 4096;
// After refusing a request, input is drained this long so that the response
// is not lost to a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection's input buffer larger than this is given back between requests.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

constexpr std::string_view kRefusedWord = "refused";
constexpr std::string_view kOptionsStarWord = "*";

// Parse errors of the request itself, as opposed to the connection ending.
bool IsBadRequest(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The server's response to a request it cannot take, or nullopt for a
// failure that leaves nobody to answer (the connection ended or timed out).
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

void Observe(const ServerConnection& c, std::string_view route, unsigned status,
             Clock::time_point start, Clock::time_point now = Clock::now()) {
  if (c.options().observer) c.options().observer(RequestRecord{route, status, now - start});
}

// Counts a request in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(ConnectionRegistry& r) : r_(r) { r_.in_flight_gauge().Increment(); }
  ~InFlight() { r_.in_flight_gauge().Decrement(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ConnectionRegistry& r_;
};

}  // namespace

asio::awaitable<void> Session::Serve(tcp::socket socket, const Router& router,
                                     ConnectionRegistry& registry, const ServerOptions& options) {
  ServerConnection conn(std::move(socket), options, registry);
  co_await (Loop(conn, router) || RunWatchdog(conn));
}

asio::awaitable<void> Session::Loop(ServerConnection& conn, const Router& router) {
  // The time the last answer went out, while no wait has followed.
  std::optional<Clock::time_point> now;
  for (bool kept_alive = false;; kept_alive = true) {
    // One request, its steps in this frame rather than in a coroutine of their own
    // (coroutine_notes.h): read the header; refuse or route; write the whole response;
    // say how the connection goes on.
    Ending ending = Ending::kEnd;
    {
      RequestParser& parser = conn.NewParser();
      const std::optional<Clock::time_point> before = std::exchange(now, std::nullopt);
      const error_code ec = co_await ReadHeader(conn, parser, kept_alive, before);
      if (ec) {
        if (const auto refusal = RefusalFor(ec)) {
          InFlight counted(conn.registry());
          ending =
              co_await Refuse(conn, refusal->first, refusal->second, kRefusedWord, Clock::now());
        }
      } else {
        const Clock::time_point start = Clock::now();
        conn.EnterPhase(ServerConnection::Phase::kBusy, start);
        InFlight counted(conn.registry());
        conn.BeginRequest();
        HttpRequest& req = parser.get();
        RequestContext* ctx = AcceptedContext(conn, req);
        if (ctx == nullptr) {
          ending = co_await Refuse(conn, http::status::bad_request, "400 Bad Request", kRefusedWord,
                                   start);
        } else {
          HttpResponse& res = conn.NewResponse();
          std::string_view route;
          std::optional<Ending> refused;
          if (req.method() == http::verb::options && req.target() == "*") {
            route = kOptionsStarWord;
            refused = co_await RespondToOptionsStar(conn, res, start);
          } else {
            ctx->conn_ = &conn;
            ctx->started_ = start;
            // The handler runs as its own coroutine, called here rather than from a
            // step of its own: no frame of the session's lies between.
            bool failed = false;
            try {
              co_await router.Serve(res, req, *ctx);
            } catch (...) {
              failed = true;
            }
            route = ctx->route();
            if (failed) res = HttpResponse{http::status::internal_server_error, 11};
          }
          if (refused) {
            ending = *refused;
          } else if (const std::optional<Ending> answered =
                         TryAnswer(conn, req, res, route, start, &now)) {
            ending = *answered;
          } else {
            ending = co_await Answer(conn, req, res, route, start, &now);
          }
        }
      }
    }
    // Most requests leave nothing unread: no coroutine of SetKeepAlive's for them.
    if (ending == Ending::kKeepAlive && UnreadBodyPending(conn)) {
      ending = co_await SetKeepAlive(conn);
      now.reset();
    }
    // The request's parser (its body with it), context and response go with
    // the request: a connection waiting for its next one holds none of them.
    if (GiveBackMemory(conn, conn.EndRequest(), ending == Ending::kKeepAlive)) now.reset();
    if (ending != Ending::kKeepAlive) {
      co_await FinalizeConnection(conn, ending);
      co_return;
    }
  }
}

std::optional<Session::Ending> Session::TryAnswer(ServerConnection& conn, const HttpRequest& req,
                                                  HttpResponse& res, std::string_view route,
                                                  Clock::time_point start,
                                                  std::optional<Clock::time_point>* now) {
  ResponseWriter& writer = conn.writer();
  if (writer.begun()) {
    // The handler streamed it.
    Observe(conn, route, writer.status(), start);
    if (writer.state() != ResponseWriter::State::kFinished) return Ending::kReset;
    return EndingAfterResponse(conn, req, writer.status());
  }
  if (conn.body() == ServerConnection::Body::kFailed) {
    // The request was lost with its body; what the handler wrote is not sent. Its
    // refusal is written by Answer.
    if (RefusalFor(conn.body_error())) return std::nullopt;
    return Ending::kEnd;
  }
  if (writer.state() == ResponseWriter::State::kFailed) return Ending::kReset;  // aborted
  const std::optional<boost::system::result<void>> sent = writer.TrySend(res);
  if (!sent) return std::nullopt;  // the rest is Answer's to write
  const Clock::time_point end = Clock::now();
  Observe(conn, route, writer.status(), start, end);
  if (!*sent) return Ending::kEnd;
  *now = end;
  // Nothing has happened on the connection since TrySend decided whether it stays
  // open: its decision stands (EndingAfterResponse would only make it again).
  if (writer.keep_alive()) return Ending::kKeepAlive;
  return UnreadBodyPending(conn) ? Ending::kLingeringClose : Ending::kClose;
}

asio::awaitable<Session::Ending> Session::Answer(ServerConnection& conn, const HttpRequest& req,
                                                 HttpResponse& res, std::string_view route,
                                                 Clock::time_point start,
                                                 std::optional<Clock::time_point>* now) {
  if (conn.body() == ServerConnection::Body::kFailed) {
    const auto refusal = RefusalFor(conn.body_error());
    co_return co_await Refuse(conn, refusal->first, refusal->second, route, start);
  }
  ResponseWriter& writer = conn.writer();
  const boost::system::result<void> sent = co_await writer.Send(res);
  const Clock::time_point end = Clock::now();
  Observe(conn, route, writer.status(), start, end);
  if (!sent) co_return Ending::kEnd;
  *now = end;
  co_return EndingAfterResponse(conn, req, writer.status());
}

RequestContext* Session::AcceptedContext(ServerConnection& conn, const HttpRequest& req) {
  // One pass over the request's few fields costs less than a search of their index.
  size_t hosts = 0;
  for (const auto& field : req) hosts += field.name() == http::field::host;
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return nullptr;
  return conn.NewContext(req.target());
}

asio::awaitable<std::optional<Session::Ending>> Session::RespondToOptionsStar(
    ServerConnection& conn, HttpResponse& res, Clock::time_point start) {
  // "OPTIONS *" asks about the server, not a resource; a small body is read
  // and dropped, a larger one ends the connection after the response.
  res.result(http::status::ok);
  RequestParser& parser = *conn.parser();
  if (parser.is_done()) co_return std::nullopt;
  const error_code ec = co_await DiscardRequestBody(conn, parser, kOptionsBodyLimit);
  if (ec == http::error::body_limit) {
    conn.SetCloseAfter();
  } else if (ec) {
    if (const auto refusal = RefusalFor(ec)) {
      co_return co_await Refuse(conn, refusal->first, refusal->second, kOptionsStarWord, start);
    }
    co_return Ending::kEnd;
  }
  conn.SetBodyRead();
  co_return std::nullopt;
}

asio::awaitable<Session::Ending> Session::Refuse(ServerConnection& conn, http::status status,
                                                 std::string_view text, std::string_view route,
                                                 Clock::time_point start) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body().assign(text);
  res.prepare_payload();
  ResponseWriter& writer = conn.RefusalWriter();
  std::optional<boost::system::result<void>> sent = writer.TrySend(res);
  if (!sent) sent = co_await writer.Send(res);
  Observe(conn, route, static_cast<unsigned>(status), start);
  co_return *sent ? Ending::kLingeringClose : Ending::kEnd;
}

bool Session::UnreadBodyPending(const ServerConnection& conn) {
  return !conn.parser()->is_done() && conn.body() != ServerConnection::Body::kRead;
}

Session::Ending Session::EndingAfterResponse(ServerConnection& conn, const HttpRequest& req,
                                             unsigned status) {
  if (!conn.close_after() && KeepAliveAfter(conn, req, status)) return Ending::kKeepAlive;
  // The caller may still be sending: an abrupt close would reset the
  // connection and could destroy the response before the caller reads it.
  return UnreadBodyPending(conn) ? Ending::kLingeringClose : Ending::kClose;
}

asio::awaitable<Session::Ending> Session::SetKeepAlive(ServerConnection& conn) {
  RequestParser& parser = *conn.parser();
  // A small body nobody read is dropped, and the connection goes on.
  conn.EnterPhase(ServerConnection::Phase::kDrop);
  if (co_await DiscardRequestBody(conn, parser, conn.options().unread_body_limit)) {
    co_return Ending::kLingeringClose;
  }
  co_return Ending::kKeepAlive;
}

asio::awaitable<void> Session::FinalizeConnection(ServerConnection& conn, Ending ending) {
  error_code ignored;
  switch (ending) {
    case Ending::kKeepAlive:
    case Ending::kEnd:
      break;
    case Ending::kClose:
      conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    case Ending::kLingeringClose:
      co_await SetLingeringClose(conn);
      break;
    case Ending::kReset:
      // A response that began but did not complete must not look complete:
      // a reset, not an orderly end of the stream.
      conn.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      conn.socket().close(ignored);
      break;
  }
}

asio::awaitable<void> Session::SetLingeringClose(ServerConnection& conn) {
  // Closes the sending side, then reads and drops input for a short while so
  // that what was just written reaches the peer before the socket closes.
  conn.EnterPhase(ServerConnection::Phase::kDrop);
  error_code ignored;
  conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&conn]() -> asio::awaitable<void> {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await conn.socket().async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(kTuple));
}

bool Session::GiveBackMemory(ServerConnection& conn, size_t body_capacity, bool serve_next) {
  // Memory a large request took goes back to the system, not to the next
  // request's high-water mark, however the connection goes on or ends.
  boost::beast::flat_buffer& buffer = conn.buffer();
  const bool large = body_capacity >= conn.options().trim_after_body ||
                     buffer.capacity() >= conn.options().trim_after_body;
  if (!serve_next) {
    buffer = {};
  } else if (buffer.capacity() > kKeptBufferCapacity && buffer.size() < kKeptBufferCapacity) {
    buffer.shrink_to_fit();
  }
  // Every arena of the C library's, not only this thread's: a request's
  // memory may have been freed on another thread.
  if (large) ::malloc_trim(0);
  return large;
}

}  // namespace platform
