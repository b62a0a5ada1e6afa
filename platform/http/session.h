// Session: the loop that serves one connection, request after request
// (keep-alive, HTTP/1.1 and 1.0), through a Router.
//
// For each request it reads the header block, refuses what does not parse or
// is too large, reads the body, routes the request, and writes the answer with
// Content-Length. The session owns its connection's state and runs on the
// connection's strand; it ends when the connection closes, and never throws:
// an exception from a handler is answered 500 for that request.

#ifndef SCOPEGATE_PLATFORM_HTTP_SESSION_H_
#define SCOPEGATE_PLATFORM_HTTP_SESSION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server_options.h"

namespace platform {

class Router;

class Session {
 public:
  // Serves `socket` until the caller or the server ends the connection. The
  // Router and the options must outlive the coroutine.
  static boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket,
                                            const Router& router, const ServerOptions& options);
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SESSION_H_
