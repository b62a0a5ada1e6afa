// The HTTP/1.x server: listens on a TCP address and serves the requests of
// every connection through a Router.
//
// One io_context is run by a fixed number of threads. Every accepted connection
// gets one coroutine (a Session), bound to a strand of its own, that reads
// requests one after another (keep-alive, HTTP/1.1 and 1.0), reads each
// request's body completely, routes it and writes the answer, always with
// Content-Length. Nothing has a time limit: a request or an idle connection
// may wait forever.
//
// Limits and the server's own answers, all given before routing:
//   - request line and headers over 1 MiB + 4096 bytes, or one header line
//     over 65,535 bytes (the most a Beast field holds): 431, then close;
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
// to that one request. Stop may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
#define SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/request_context.h"
#include "platform/http/server_error.h"
#include "platform/http/server_options.h"

namespace platform {

class Router;

// A listening server. Listen, then Run; Stop may be called from any thread.
// The Router must outlive the server.
class HttpServer {
 public:
  // REQUIRES: threads >= 1 (0 is taken as 1).
  HttpServer(const Router& router, unsigned threads, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address` (see listen_address.h for its form).
  // Fails with the failure's text, such as
  // "listen tcp 0.0.0.0:3101: bind: address already in use".
  ServerResult<void> Listen(std::string_view address);

  // The bound port, after a successful Listen (useful with port 0).
  uint16_t port() const;

  // Serves on the calling thread plus threads-1 more until Stop() (success)
  // or until accepting fails for good (its error, "accept tcp ...: ...").
  // REQUIRES: a successful Listen; called once.
  ServerResult<void> Run();

  // Makes Run return soon; connections in flight are cut off.
  void Stop();

 private:
  const Router& router_;
  const unsigned threads_;
  const ServerOptions options_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string listen_text_;  // the address as shown in error texts
  ServerResult<void> accept_result_;
};

// Serves `router` on `address` with `threads` threads. Returns only with an
// error: the text of the listen/bind failure (e.g.
// "listen tcp 0.0.0.0:3101: bind: address already in use") or of accepting
// failing for good.
std::string ListenAndServe(const std::string& address, const Router& router, unsigned threads);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
