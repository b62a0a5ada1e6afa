// ServerConnection: the state that one connection's requests share, owned by
// the session that serves the connection.
//
// Internal to the server. Everything but the fields marked "shared" is used
// only on the connection's thread: by the session loop, the request reader,
// and a handler through its RequestContext. The shared fields are atomics
// that the server's ConnectionRegistry reads from other threads, under its
// lock, to choose connections to close.

#ifndef SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_
#define SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request_context.h"
#include "platform/http/response_writer.h"
#include "platform/http/server_options.h"

namespace platform {

using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body, FieldAllocator<char>>;
using Clock = std::chrono::steady_clock;

class ConnectionRegistry;
class WatchArmer;

struct ServerConnection {
  // Where the connection is in its request cycle, as the registry sees it.
  enum class Phase : uint8_t {
    kHeader,  // waiting for, or reading, a request's header block
    kIdle,    // kept alive between requests, nothing of the next one buffered
    kBusy,    // a request is being served
    kDrop,    // the answer is out; the rest of the input is read and dropped
  };
  // What the current request's handler did with the body.
  enum class Body : uint8_t { kUnread, kRead, kFailed };

  // Registers with `registry` (which must outlive the connection); the
  // destructor unregisters before the socket closes.
  ServerConnection(boost::asio::ip::tcp::socket s, const ServerOptions& o,
                   ConnectionRegistry& registry);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Sets the time by which the operation about to start must complete; the
  // watchdog (RunWatchdog) closes the socket when it passes. Clock::time_point::max()
  // for none.
  void SetDeadline(Clock::time_point t);
  // `now` is the current time, when the caller has read it already.
  void SetTimeLimit(Clock::duration d, Clock::time_point now = Clock::now()) {
    SetDeadline(now + d);
  }
  void ClearDeadline() { deadline = Clock::time_point::max(); }

  // Enters `p` (shared with the registry).
  void EnterPhase(Phase p, Clock::time_point now = Clock::now());

  // Accounts `n` more bytes held for an incomplete header block to the
  // process-wide budget, and gives them all back (HeaderDone) once the block
  // is complete or the connection ends.
  void AddHeaderBytes(size_t n);
  void HeaderDone();

  boost::asio::ip::tcp::socket socket;
  // Input read but not yet parsed: the rest of the current request, or the
  // start of the next one.
  boost::beast::flat_buffer buffer;
  const ServerOptions& options;
  ConnectionRegistry& registry;

  // A read saw the caller's side end (EOF or an error).
  bool peer_closed = false;
  // The armer of the connection's io_context, which starts its caller watches.
  WatchArmer* const watch_armer;
  // Input beyond the watch limit was dropped while a handler watched the
  // socket: the next request cannot be read, so the answer ends the connection.
  bool input_lost = false;
  // The answer must end the connection (set by whoever learns it).
  bool close_after = false;

  // Where the fields of the current request and its answer are laid out;
  // emptied by the session loop when the request is over. Declared before
  // what it holds, which must go first.
  FieldArena fields;

  // The current request (valid while one is served), and the parser it is
  // read with, made anew for each request in place here rather than in the
  // session's coroutine frame (a frame over about 1 KiB is not one Asio
  // recycles, and would cost an allocation per request), and released by the
  // session loop when the request is over.
  RequestParser* parser = nullptr;
  std::optional<RequestParser> parser_storage;
  // Likewise the current request's context and the answer being made.
  std::optional<RequestContext> context_storage;
  std::optional<HttpResponse> response_storage;
  // The head of the answer being written (response_write.h), its memory kept
  // from one request to the next.
  std::string response_head;
  Body body = Body::kUnread;
  boost::system::error_code body_error;
  bool continue_sent = false;
  ResponseWriter writer;

  // The watchdog: `deadline` is what the current operation must meet;
  // `armed` what the timer waits for.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  boost::asio::steady_timer watchdog;
  bool timed_out = false;

  // Shared with the registry.
  std::atomic<Phase> phase{Phase::kHeader};
  std::atomic<int64_t> phase_since_ns{0};      // Clock ticks when the phase began
  std::atomic<size_t> header_bytes{0};         // memory held for the incomplete block
  std::atomic<bool> doomed{false};             // the registry has shut it down
  std::atomic<size_t> doomed_header_bytes{0};  // header_bytes when doomed
  ServerConnection* prev = nullptr;            // the registry's list, under its lock
  ServerConnection* next = nullptr;
};

// Closes the connection's socket when its deadline passes; returns when
// cancelled (the session ends). Runs beside the session on the same thread.
boost::asio::awaitable<void> RunWatchdog(ServerConnection& c);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_
