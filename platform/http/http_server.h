// The HTTP/1.x server: accepts TCP connections and serves the requests on each
// through a Router.
//
// One io_context is run by a fixed number of threads. Every accepted connection
// gets one coroutine, bound to a strand of its own, that reads requests one
// after another (keep-alive, HTTP/1.1 and 1.0), reads each request's body
// completely, routes it and writes the answer, always with Content-Length.
// Nothing has a time limit: a request or an idle connection may wait forever.
//
// Limits and the server's own answers, all given before routing:
//   - request line and headers over 1 MiB + 4096 bytes, or one header line
//     over 64 KiB (the most a Beast message holds): 431, then close;
//   - a body over 64 MiB: 413, then close;
//   - a request that does not parse (bad syntax, bad target, bad escapes in the
//     path, HTTP/1.1 without Host, a version other than 1.0 and 1.1): 400,
//     then close;
//   - "OPTIONS *": 200 with an empty body and no Allow; a body of up to 4096
//     bytes is read and discarded (a longer one closes the connection after the
//     answer).
// An exception that escapes a handler is caught for that request and answered
// 500 with an empty body; nothing a request does ends the server.
//
// Thread-safety: the Router is shared by all connections and only read. A
// handler runs on its connection's strand; the RequestContext it gets belongs
// to that one request.

#ifndef SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
#define SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class Router;
struct ServerConnection;  // the server's per-connection state; opaque here

// What a handler knows about its request beyond the Beast message: the parsed
// request target and a way to watch the caller's connection.
class RequestContext {
 public:
  // Parses a request target as it appears on the request line: an absolute
  // path ("/a/b?q"), an absolute URL ("http://host/a/b?q"), or "*". The path
  // is percent-decoded. Returns nullopt for anything else, and for a path
  // with a "%" that does not start a valid escape.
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

  // Completes when the caller's connection is seen closed: a read that ends
  // with EOF or an error. Bytes that arrive meanwhile (a pipelined request)
  // are kept for the next request; past a couple of MiB of them it stops
  // reading and simply waits. Supports per-operation cancellation (for
  // example when raced with `||` of asio's awaitable operators); after a
  // cancellation the connection is intact and usable. A context that was not
  // made by the server (tests) has no connection and waits until cancelled.
  // REQUIRES: at most one PeerClosed in flight per context; called on the
  // handler's own executor.
  boost::asio::awaitable<void> PeerClosed();

  // True once PeerClosed has seen the caller's connection closed.
  bool peer_closed() const;

  // Looks, without waiting, whether the caller's connection has closed: takes
  // in what has already arrived (kept for the next request, as PeerClosed
  // does) and returns true when that ends in EOF or an error. Lets a handler
  // skip work for a caller that left while nobody was watching, before it
  // starts an operation that PeerClosed would only cancel. False for a context
  // that was not made by the server.
  // REQUIRES: no PeerClosed in flight; called on the handler's own executor.
  bool PollPeerClosed();

 private:
  friend class HttpServer;
  RequestContext() = default;

  std::string path_;
  std::string raw_query_;
  std::string origin_;
  bool has_query_ = false;
  ServerConnection* conn_ = nullptr;  // not owned; null outside the server
};

// Route handler: fills the response (status, headers, body) for the request.
using Handler =
    std::function<boost::asio::awaitable<void>(HttpResponse&, HttpRequest&, RequestContext&)>;

// A listening server. Listen, then Run; Stop may be called from any thread.
// The Router must outlive the server.
class HttpServer {
 public:
  // REQUIRES: threads >= 1 (0 is taken as 1).
  HttpServer(const Router& router, unsigned threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address` ("host:port"; an empty host means all
  // interfaces; the empty address means all interfaces, port 80). Returns ""
  // on success, otherwise the failure's text, such as
  // "listen tcp 0.0.0.0:3101: bind: address already in use".
  std::string Listen(const std::string& address);

  // The bound port, after a successful Listen (useful with port 0).
  uint16_t port() const;

  // Serves on the calling thread plus threads-1 more until Stop() or until
  // accepting fails for good. Returns "" after Stop(), else the accept error's
  // text. REQUIRES: a successful Listen; called once.
  std::string Run();

  // Makes Run return soon; connections in flight are cut off.
  void Stop();

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket socket);

  const Router& router_;
  const unsigned threads_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string listen_text_;  // the address as shown in error texts
  std::string accept_error_;
};

// Serves `router` on `address` with `threads` threads. Returns only with an
// error: the text of the listen/bind failure (e.g.
// "listen tcp 0.0.0.0:3101: bind: address already in use") or of accepting
// failing for good.
std::string ListenAndServe(const std::string& address, const Router& router, unsigned threads);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
