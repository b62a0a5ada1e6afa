// ServerConnection: the state that one connection's requests share, owned by
// the session that serves the connection.
//
// Internal to the server. Used only on the connection's strand: by the
// session loop, by the reader of requests and by a handler through its
// RequestContext.

#ifndef SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_
#define SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/server_options.h"

namespace platform {

struct ServerConnection {
  ServerConnection(boost::asio::ip::tcp::socket s, const ServerOptions& o)
      : socket(std::move(s)), options(o) {}

  boost::asio::ip::tcp::socket socket;
  // Input read but not yet parsed: the rest of the current request, or the
  // start of the next one.
  boost::beast::flat_buffer buffer;
  // A read saw the caller's side end (EOF or an error).
  bool peer_closed = false;
  const ServerOptions& options;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_
