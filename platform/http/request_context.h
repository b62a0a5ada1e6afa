// RequestContext: what a route handler has beside the Beast message: the
// parsed request target, the request's body on demand, a way to stream the
// answer, and a way to watch the caller's connection. Also the handler's
// signature.
//
// The server hands a handler the request with its header only: the body stays
// unread, on the caller's side of the connection, until the handler asks for
// it with ReadBody. A handler that must check who is calling does that first,
// so nothing is read, let alone buffered, for a caller without credentials.
// A body the handler never asked for is read and dropped after the answer
// when it is small (ServerOptions::unread_body_limit); otherwise the answer
// ends the connection. After a refusal (an answer of 400 or more) only what
// has already arrived is dropped: if more is to come, the answer ends the
// connection.
//
// The server makes one context per request and hands it to the handler by
// reference; it lives until the handler's coroutine has finished. A context is
// used on its connection's thread only (not thread-safe). A context built by
// FromTarget outside the server (tests) has no connection.

#ifndef SCOPEGATE_PLATFORM_HTTP_REQUEST_CONTEXT_H_
#define SCOPEGATE_PLATFORM_HTTP_REQUEST_CONTEXT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/result.hpp>

#include "platform/http/http_message.h"
#include "platform/http/response_writer.h"
#include "platform/net/drain_aware_read.h"

namespace platform {

class WatchArmer;

namespace http = boost::beast::http;

class ServerConnection;  // the server's per-connection state; opaque here

class RequestContext {
 public:
  // Parses a request target as it appears on the request line: an absolute
  // path ("/a/b?q"), an absolute URL ("http://host/a/b?q"), or "*". The path
  // is percent-decoded. Returns nullopt for anything else, and for a path
  // with a "%" that does not start a valid escape. The context's query text
  // is a view of `target`, which must outlive it (the server's context lives
  // as long as its request).
  static std::optional<RequestContext> FromTarget(std::string_view target);

  RequestContext(RequestContext&&) = default;
  RequestContext& operator=(RequestContext&&) = default;

  // The decoded path ("" for an absolute URL without a path).
  std::string_view path() const { return path_; }

  // The query text of the target, without "?", undecoded.
  std::string_view raw_query() const { return raw_query_; }

  // True when the target has a "?", even with nothing after it.
  bool has_query() const { return has_query_; }

  // "scheme://authority" of an absolute URL target (scheme in lower case),
  // "" for any other target.
  std::string_view origin() const { return origin_; }

  // The route pattern the router matched ("" before routing; a fixed word,
  // see router.h, for the router's own answers).
  std::string_view route() const { return route_; }

  // Reads the request's body into the request (`req.body()`), up to the
  // body limit, and returns a view of it. The first call reads; later calls
  // return the same outcome. Sends "100 Continue" first when the caller asked
  // for it. Each read must arrive within the server's body time limit.
  // On failure the request is lost: the server answers it by itself once the
  // handler returns (413 for a body over the limit, 400 for one that does not
  // parse) or closes the connection (the caller left or was too slow); what
  // the handler writes for it is dropped. A context not made by the server
  // has nothing to read: the request's body() is taken as complete and an
  // empty view is returned.
  // REQUIRES: called on the handler's own executor, with no PeerClosed in
  // flight.
  boost::asio::awaitable<boost::system::result<std::string_view>> ReadBody();

  // ReadBody's twin (coroutine_notes.h): its outcome when it needs no
  // waiting: the body was read (or failed) before, the request has none, or
  // all of it came with the header. nullopt when ReadBody must be awaited;
  // nothing is read or sent then.
  std::optional<boost::system::result<std::string_view>> TryReadBody();

  // The writer for a streamed answer (response_writer.h). A handler that
  // begins it answers through it alone.
  ResponseWriter& writer();

  // Completes when the caller's connection is seen closed: a read that ends
  // with EOF or an error. Bytes that arrive meanwhile (a pipelined request)
  // are kept for the next request, up to the watch limit; past it, further
  // input is read and dropped (so a caller's close is still seen) and the
  // connection closes after the answer. Supports per-operation cancellation (for
  // example when raced with `||` of asio's awaitable operators); after a
  // cancellation the connection is intact and usable. A context that was not
  // made by the server (tests) has no connection and waits until cancelled.
  // REQUIRES: at most one PeerClosed in flight per context; called on the
  // handler's own executor.
  boost::asio::awaitable<void> PeerClosed();

  // PeerClosed as a plain asynchronous operation with the signature
  // void(error_code), without a coroutine of its own: the cheaper form, which
  // CallerWatch (caller_watch.h) runs beside another operation. Completes with no
  // error once the caller's connection is seen closed, with operation_aborted
  // when cancelled (per-operation cancellation; the connection stays intact
  // and usable), and at once with operation_not_supported for a context that
  // was not made by the server. Input that arrives meanwhile is kept or
  // dropped as PeerClosed does.
  //
  // The watch's first read tries the socket only when it may hold something:
  // right after a read that emptied it (the request's own, in the common
  // case), it waits for the event loop's report instead (DrainAwareBuffer).
  // REQUIRES: no other watch in flight; initiated on the handler's own
  // executor.
  template <typename CompletionToken>
  auto AsyncPeerClosed(CompletionToken&& token) {
    return boost::asio::async_compose<CompletionToken, void(boost::system::error_code)>(
        WatchOp{this}, token);
  }

  // True once PeerClosed has seen the caller's connection closed.
  bool peer_closed() const;

  // The armer that starts this connection's caller watches late (watch_armer.h), or null for
  // a context that was not made by the server.
  WatchArmer* watch_armer() const;

  // PeerClosed's twin (coroutine_notes.h): looks, without waiting, whether
  // the caller's connection has closed: takes
  // in what has already arrived (kept for the next request, as PeerClosed
  // does) and returns true when that ends in EOF or an error. Lets a handler
  // skip work for a caller that left while nobody was watching, before it
  // starts an operation that PeerClosed would only cancel. False for a context
  // that was not made by the server.
  // REQUIRES: no PeerClosed in flight; called on the handler's own executor.
  bool TryPeerClosed();

  // When the request's header block was complete (the server's clock); the
  // clock's epoch for a context not made by the server.
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  friend class Session;
  friend class Router;
  friend class ServerConnection;
  RequestContext() = default;

  // Fills this context, made empty, from `target` as FromTarget describes; false when the
  // target is refused (the context is then to be dropped).
  bool ParseTarget(std::string_view target);
  // Makes this context empty again, as made by the default constructor, for the server's
  // next request: the memory of a short path and origin is kept, a long one's given back.
  void Clear();

  // The steps of AsyncPeerClosed: one read of the caller's socket at a time.
  struct WatchOp {
    RequestContext* ctx;
    bool reading = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!reading) {
        if (!ctx->conn_) {
          self.complete(boost::asio::error::operation_not_supported);
          return;
        }
        if (ctx->peer_closed()) {  // seen already: no read would say more
          self.complete({});
          return;
        }
        reading = true;
      } else {
        if (ec == boost::asio::error::operation_aborted) {
          self.complete(ec);
          return;
        }
        if (ctx->WatchSaw(ec, n)) {
          self.complete({});
          return;
        }
        // Data arrived just as the watch was cancelled: a new read would not
        // see the cancellation.
        if (self.cancelled() != boost::asio::cancellation_type::none) {
          self.complete(boost::asio::error::operation_aborted);
          return;
        }
      }
      ctx->WatchSocket().async_read_some(DrainAwareBuffer{ctx->WatchBuffer()}, std::move(self));
    }
  };
  // The socket a watch reads, and where the bytes of its next read go.
  // REQUIRES: a context made by the server.
  boost::asio::ip::tcp::socket& WatchSocket();
  boost::asio::mutable_buffer WatchBuffer();
  // Takes in what one watch read returned; true when it shows the caller's
  // side closed.
  bool WatchSaw(const boost::system::error_code& ec, std::size_t n);

  std::string path_;
  std::string_view raw_query_;  // in the target the context was made from
  std::string origin_;
  bool has_query_ = false;
  std::string_view route_;
  std::chrono::steady_clock::time_point started_;  // set by the server
  ServerConnection* conn_ = nullptr;               // not owned; null outside the server
};

// Route handler: fills the response (status, headers, body) for the request.
using Handler =
    std::function<boost::asio::awaitable<void>(HttpResponse&, HttpRequest&, RequestContext&)>;

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_REQUEST_CONTEXT_H_
