// The HTTP/1.x server: listens on a TCP address and serves the requests of
// every connection through a Router.
//
// A fixed number of threads serve, each running an io_context of its own
// (ContextPool, context_pool.h). Every accepted connection is given to one of
// them (ContextPool::Next) and gets one coroutine there (a Session, session.h) that reads
// requests one after another (keep-alive, HTTP/1.1 and 1.0), routes each
// on its header alone, lets the handler read the body if it wants it
// (RequestContext::ReadBody) and writes the answer, with Content-Length, or as
// the handler streams it (ResponseWriter).
//
// Limits and the server's own answers (ServerOptions holds the values):
//   - request line and headers over 1 MiB + 4096 bytes, or one header line
//     over 65,535 bytes (the most a Beast field holds): 431, then close;
//   - a header line folded onto the next (obs-fold): 400, then close;
//   - a Transfer-Encoding other than `chunked` alone, or any in an HTTP/1.0
//     request: 400, then close; `chunked` together with Content-Length: the
//     body is framed by the chunked coding and the connection closes after
//     the response (request_framing.h);
//   - a body over 64 MiB (by its Content-Length, before routing; or as the
//     handler reads it): 413, then close;
//   - a request that does not parse (bad syntax, bad target, bad escapes in the
//     path, HTTP/1.1 without Host, a version other than 1.0 and 1.1): 400,
//     then close;
//   - "OPTIONS *": 200 with an empty body and no Allow; a body of up to 4096
//     bytes is read and discarded (a longer one closes the connection after the
//     answer).
// Time limits on the caller's side (60 s for a header block, 60 s between
// reads of a body and for each write of an answer, 75 s for a kept-alive
// connection to start its next request) close the connection without an
// answer. Waiting for a handler has no limit. Incomplete header blocks hold at
// most 64 MiB together; past it the slowest senders are closed. When
// descriptors run out, accepting goes on: the connections idle longest (kept
// alive between requests, without a complete header block, or dropping the
// rest of a body after their answer) are closed to make room. A refusal (an
// answer of 400 or more) given before the request's body has all arrived ends
// the connection: nobody waits for the body of a caller turned away.
// An exception that escapes a handler is caught for that request and answered
// 500 with an empty body; nothing a request does ends the server.
//
// Thread-safety: the Router is shared by all connections and only read. A
// handler runs on its connection's thread; the RequestContext it gets belongs
// to that one request. Stop, Shutdown and the observers (port, draining,
// connections_open, requests_in_flight) may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
#define SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/context_pool.h"
#include "platform/http/request_context.h"
#include "platform/http/server_options.h"
#include "platform/result/result.h"

namespace platform {

class ConnectionRegistry;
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
  Result<void> Listen(std::string_view address);

  // The bound port, after a successful Listen (useful with port 0).
  uint16_t port() const;

  // Serves on the calling thread plus threads-1 more until Stop() or the end
  // of a Shutdown (success), or until accepting fails for good (its error,
  // "accept tcp ...: ..."). REQUIRES: a successful Listen; called once.
  Result<void> Run();

  // Makes Run return soon; connections in flight are cut off.
  void Stop();

  // Drains the server: stops accepting (the listening socket closes), closes
  // the connections with nothing in progress, lets requests in flight finish
  // (their answers say Connection: close), and makes Run return once no
  // connection is left or `grace` has passed, whichever comes first; what is
  // still in flight then is cut off. Safe from any thread, also from work a
  // signal handler posts; a second call does nothing more.
  void Shutdown(std::chrono::steady_clock::duration grace);

  // True from the moment Shutdown is called (readiness can report it at once).
  bool draining() const;
  // Connections open now (accepted, not yet closed).
  int64_t connections_open() const;
  // Requests whose header block is complete and whose answer is not yet
  // written.
  int64_t requests_in_flight() const;

 private:
  const Router& router_;
  const ServerOptions options_;
  // Before the contexts: sessions they still hold unregister when they are
  // destroyed.
  std::unique_ptr<ConnectionRegistry> registry_;
  ContextPool contexts_;
  // The acceptor, the accept loop and the drain timer live on the first
  // context and are used on its thread only.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer drain_timer_;
  std::atomic<bool> shutdown_called_{false};
  std::string listen_text_;  // the address as shown in error texts
  Result<void> accept_result_;
};

// Serves `router` on `address` with `threads` threads. Returns only with an
// error: the text of the listen/bind failure (e.g.
// "listen tcp 0.0.0.0:3101: bind: address already in use") or of accepting
// failing for good.
std::string ListenAndServe(const std::string& address, const Router& router, unsigned threads);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_HTTP_SERVER_H_
