// ServerOptions: the limits, time limits and hooks an HttpServer is built
// with.
//
// A plain value, copied into the server at construction and only read
// afterwards (the hooks are called concurrently from the server's threads).
// The defaults are the limits the server documents; tests shorten them.

#ifndef SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_
#define SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace platform {

// What the server tells an observer about one answered request.
struct RequestRecord {
  // The route pattern the router matched; for answers of the router's own,
  // "unrouted"; for requests the server refused before routing, "refused";
  // for "OPTIONS *", "*". Points to text that lives as long as the server.
  std::string_view route;
  unsigned status = 0;
  // From the complete header block to the end of the answer.
  std::chrono::steady_clock::duration duration{};
};

struct ServerOptions {
  // The request line and header fields together, line ends included.
  size_t header_block_limit = (size_t{1} << 20) + 4096;
  // A request body, as the handler would receive it (after chunked decoding).
  uint64_t body_limit = uint64_t{64} << 20;
  // A body the handler did not read is read and dropped after the answer up
  // to this size; a longer one ends the connection instead.
  uint64_t unread_body_limit = 64 * 1024;
  // Unread input a watch of the caller's socket keeps for the next request.
  size_t peer_watch_limit = size_t{2} << 20;
  // All incomplete header blocks of the process together; past it, the
  // connections sending theirs slowest are closed.
  size_t header_memory_budget = size_t{64} << 20;

  // To receive a header block, from its first byte (from the connection's
  // opening for its first request).
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  // Between two reads of a body.
  std::chrono::steady_clock::duration body_read_timeout = std::chrono::seconds(60);
  // For each write of an answer.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);

  // After a request whose body took at least this much, free memory is
  // handed back to the system (malloc_trim).
  size_t trim_after_body = size_t{1} << 20;
  // Run sets the C library's mmap threshold to this (0: leaves it alone), for
  // the whole process: every allocation at least this large, such as the
  // buffer of a large header block or body, is mapped on its own and goes
  // back to the system when freed, instead of staying in the heap after the
  // allocator has raised its threshold. Costs a map and an unmap per such
  // allocation.
  size_t mmap_threshold = 128 * 1024;

  // Called after each answer is written (or has failed), on the connection's
  // thread. Must be cheap and must not block; the record's text is only valid
  // during the call. Unset: nothing is called.
  std::function<void(const RequestRecord&)> observer;

  // Called with a description of a fault the server could not hand to anyone:
  // an exception that escaped a connection's or the acceptor's coroutine. It
  // runs on an io_context thread and must not block. Unset: one line on
  // standard error.
  std::function<void(std::string_view)> on_fault;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_OPTIONS_H_
