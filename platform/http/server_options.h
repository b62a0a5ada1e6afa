// ServerOptions: the limits and hooks an HttpServer is built with.
//
// A plain value, copied into the server at construction and only read
// afterwards. The defaults are the limits the server documents; tests shorten
// them.

#ifndef SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_
#define SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace platform {

struct ServerOptions {
  // The request line and header fields together, line ends included.
  size_t header_block_limit = (size_t{1} << 20) + 4096;
  // A request body, as the handler would receive it (after chunked decoding).
  uint64_t body_limit = uint64_t{64} << 20;
  // Unread input a watch of the caller's socket keeps for the next request.
  size_t peer_watch_limit = size_t{2} << 20;

  // Called with a description of a fault the server could not hand to anyone:
  // an exception that escaped a connection's or the acceptor's coroutine. It
  // runs on an io_context thread and must not block. Unset: one line on
  // standard error.
  std::function<void(std::string_view)> on_fault;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_
