// Session: the loop that serves one connection, request after request
// (keep-alive, HTTP/1.1 and 1.0), through a Router.
//
// For each request: read the header block (bounded in size and time), refuse
// what does not parse or is too large, route the request and let the handler
// answer, reading the body only if the handler asks for it; then write the
// handler's HttpResponse with Content-Length, unless the handler streamed its
// answer through the ResponseWriter. A body nobody read is dropped when small,
// otherwise the connection closes after the answer. A watchdog beside the loop
// enforces the time limits of the caller's side; waiting for the handler has
// no limit.
//
// The session owns its connection's state and runs on the connection's
// thread (its home context, context_pool.h); it ends when the connection closes. It never throws:
// an exception from a handler is answered 500 for that request (or, when the handler had begun a
// streamed answer, ends the connection).

#ifndef SCOPEGATE_PLATFORM_HTTP_SESSION_H_
#define SCOPEGATE_PLATFORM_HTTP_SESSION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server_options.h"

namespace platform {

class ConnectionRegistry;
class Router;
struct ServerConnection;

class Session {
 public:
  // Serves `socket` until the caller or the server ends the connection. The
  // Router, the registry and the options must outlive the coroutine.
  static boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket,
                                            const Router& router, ConnectionRegistry& registry,
                                            const ServerOptions& options);

 private:
  enum class Next { kServeNext, kClose, kReset };
  static boost::asio::awaitable<Next> ServeOne(ServerConnection& conn, const Router& router,
                                               bool kept_alive, size_t& request_bytes);
  static boost::asio::awaitable<void> Loop(ServerConnection& conn, const Router& router);
  static void GiveBackMemory(ServerConnection& conn, size_t request_bytes, bool serve_next);
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SESSION_H_
