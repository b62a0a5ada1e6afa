// ServerConnection: the state that one connection's requests share, owned by
// the session that serves the connection.
//
// Internal to the server. Used only on the connection's thread (by the
// session loop, the request reader, and a handler through its RequestContext)
// except for its phase and header accounting, atomics that the server's
// ConnectionRegistry reads from other threads, under its lock, to choose
// connections to close.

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

class ServerConnection {
 public:
  // Where the connection is in its request cycle, as the registry sees it.
  enum class Phase : uint8_t {
    kHeader,  // waiting for, or reading, a request's header block
    kIdle,    // kept alive between requests, nothing of the next one buffered
    kBusy,    // a request is being served
    kDrop,    // the response is out; the rest of the input is read and dropped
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

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Input read but not yet parsed: the rest of the current request, or the
  // start of the next one.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  const boost::beast::flat_buffer& buffer() const { return buffer_; }
  const ServerOptions& options() const { return options_; }
  ConnectionRegistry& registry() const { return registry_; }
  // The armer of the connection's io_context, which starts its caller watches.
  WatchArmer* watch_armer() const { return watch_armer_; }

  // What the connection has learnt. Each only ever turns true.
  // A read saw the caller's side end (EOF or an error).
  bool peer_closed() const { return peer_closed_; }
  void SetPeerClosed() { peer_closed_ = true; }
  // Input beyond the watch limit was dropped while a handler watched the
  // socket: the next request cannot be read, so the response ends the connection.
  bool input_lost() const { return input_lost_; }
  void SetInputLost() { input_lost_ = true; }
  // The response must end the connection (set by whoever learns it).
  bool close_after() const { return close_after_; }
  void SetCloseAfter() { close_after_ = true; }
  // A time limit passed: the watchdog shut the socket down.
  bool timed_out() const { return timed_out_; }

  // Sets the time by which the operation about to start must complete; the
  // watchdog (RunWatchdog) closes the socket when it passes. Clock::time_point::max()
  // for none.
  void SetDeadline(Clock::time_point t);
  // `now` is the current time, when the caller has read it already.
  void SetTimeLimit(Clock::duration d, Clock::time_point now = Clock::now()) {
    SetDeadline(now + d);
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  // Enters `p` (shared with the registry).
  void EnterPhase(Phase p, Clock::time_point now = Clock::now());
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }

  // Accounts `n` more bytes held for an incomplete header block to the
  // process-wide budget, and gives them all back (HeaderDone) once the block
  // is complete or the connection ends.
  void AddHeaderBytes(size_t n);
  void HeaderDone();
  // What AddHeaderBytes has accounted and not given back.
  size_t header_bytes() const { return header_bytes_.load(std::memory_order_relaxed); }
  // The registry has shut the connection down (to keep within a budget, or
  // draining): every read and write fails from now on.
  bool doomed() const { return doomed_.load(std::memory_order_relaxed); }

  // The current request. A request's parser is made anew in place here
  // (NewParser) rather than in the session's coroutine frame
  // (coroutine_notes.h), with its fields in the connection's arena; once its
  // header is read, BeginRequest makes it the current request, with its
  // context and its response made here too. EndRequest releases all of it
  // (the context object stays, made empty, with the memory of a short path).
  RequestParser& NewParser();
  // REQUIRES: NewParser, and the parser holds a complete header.
  void BeginRequest();
  // The request's context (from its target), or null when the target does
  // not parse. REQUIRES: BeginRequest.
  RequestContext* NewContext(std::string_view target);
  HttpResponse& NewResponse();
  // Releases the request's parser (its body with it), context and response,
  // and the fields they were laid out in; returns the capacity its body had.
  size_t EndRequest();

  // The request being served; null between requests.
  RequestParser* parser() const { return parser_; }
  // What the handler did with the request's body, and how reading it failed.
  Body body() const { return body_; }
  const boost::system::error_code& body_error() const { return body_error_; }
  void SetBodyRead() { body_ = Body::kRead; }
  void SetBodyFailed(boost::system::error_code ec) {
    body_ = Body::kFailed;
    body_error_ = ec;
  }
  // "100 Continue" was sent for the request.
  bool continue_sent() const { return continue_sent_; }
  void SetContinueSent() { continue_sent_ = true; }
  // The writer of the response to the request.
  ResponseWriter& writer() { return writer_; }
  // The writer, made new for a refusal of the server's own, in place of any
  // response to the request (response_writer.h).
  ResponseWriter& RefusalWriter();
  // The head of the response being written (response_write.h), its memory
  // kept from one request to the next.
  std::string& response_head() { return response_head_; }

 private:
  friend class ConnectionRegistry;  // the shared part, and the list
  friend boost::asio::awaitable<void> RunWatchdog(ServerConnection& c);

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  const ServerOptions& options_;
  ConnectionRegistry& registry_;
  WatchArmer* const watch_armer_;
  bool peer_closed_ = false;
  bool input_lost_ = false;
  bool close_after_ = false;

  // Declared before what it holds, which must go first.
  FieldArena fields_;
  RequestParser* parser_ = nullptr;
  std::optional<RequestParser> parser_storage_;
  std::optional<RequestContext> context_storage_;
  std::optional<HttpResponse> response_storage_;
  std::string response_head_;
  Body body_ = Body::kUnread;
  boost::system::error_code body_error_;
  bool continue_sent_ = false;
  ResponseWriter writer_;

  // The watchdog: `deadline_` is what the current operation must meet;
  // `armed_` what the timer waits for.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  boost::asio::steady_timer watchdog_;
  bool timed_out_ = false;

  // Shared with the registry, which reads them from other threads.
  std::atomic<Phase> phase_{Phase::kHeader};
  std::atomic<int64_t> phase_since_ns_{0};      // Clock ticks when the phase began
  std::atomic<size_t> header_bytes_{0};         // memory held for the incomplete block
  std::atomic<bool> doomed_{false};             // the registry has shut it down
  std::atomic<size_t> doomed_header_bytes_{0};  // header_bytes_ when doomed
  ServerConnection* prev_ = nullptr;            // the registry's list, under its lock
  ServerConnection* next_ = nullptr;
};

// Closes the connection's socket when its deadline passes; returns when
// cancelled (the session ends). Runs beside the session on the same thread.
boost::asio::awaitable<void> RunWatchdog(ServerConnection& c);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_CONNECTION_H_
