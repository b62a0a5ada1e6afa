// Session: the loop that serves one connection, request after request
// (keep-alive, HTTP/1.1 and 1.0), through a Router.
//
// For each request: read the header block (bounded in size and time), refuse
// what does not parse or is too large, route the request and let the handler
// respond, reading the body only if the handler asks for it; then write the
// handler's HttpResponse through the request's ResponseWriter with
// Content-Length, unless the handler streamed its response through that
// writer. A body nobody read is dropped when small (and never waited for
// behind a refusal), otherwise the connection closes after the response. A
// request whose body cannot be framed unambiguously is refused, and nothing
// behind it is read. A watchdog beside the loop enforces the time limits of
// the caller's side; waiting for the handler has no limit.
//
// The session owns its connection's state and runs on the connection's
// thread (its home context, context_pool.h); it ends when the connection
// closes. It never throws: an exception from a handler is answered 500 for
// that request (or, when the handler had begun a streamed response, ends the
// connection). After a large request, and however the connection ends, the
// memory the request took is given back to the system.

#ifndef SCOPEGATE_PLATFORM_HTTP_SESSION_H_
#define SCOPEGATE_PLATFORM_HTTP_SESSION_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http_message.h"
#include "platform/http/server_connection.h"
#include "platform/http/server_options.h"

namespace platform {

class ConnectionRegistry;
class RequestContext;
class Router;

class Session {
 public:
  // Serves `socket` until the caller or the server ends the connection. The
  // Router, the registry and the options must outlive the coroutine.
  static boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket,
                                            const Router& router, ConnectionRegistry& registry,
                                            const ServerOptions& options);

 private:
  // How a request leaves its connection.
  enum class Ending {
    kKeepAlive,       // the next request may follow
    kClose,           // the response is out: an orderly end of the stream
    kLingeringClose,  // likewise, after dropping input for a while, so that unread
                      // input does not turn the close into a reset that loses the response
    kReset,           // a response that began did not complete: it must not look complete
    kEnd,             // the connection ended or failed: nobody to tell
  };

  // The loop (Beast's do_session): serve one request (its steps in the
  // loop's own frame), then keep the connection alive for the next or
  // finalize it.
  static boost::asio::awaitable<void> Loop(ServerConnection& conn, const Router& router);

  // The write of the answer the handler made (or streamed), as far as it goes
  // without waiting: how the connection goes on, or nullopt when Answer must be
  // awaited (the socket did not take all of it, or the request was lost with
  // its body and its refusal is to be written). `now` is set to the time the
  // answer went out, when it did.
  static std::optional<Ending> TryAnswer(ServerConnection& conn, const HttpRequest& req,
                                         HttpResponse& res, std::string_view route,
                                         Clock::time_point start,
                                         std::optional<Clock::time_point>* now);
  // TryAnswer's twin: the rest of it. REQUIRES: TryAnswer returned nullopt.
  static boost::asio::awaitable<Ending> Answer(ServerConnection& conn, const HttpRequest& req,
                                               HttpResponse& res, std::string_view route,
                                               Clock::time_point start,
                                               std::optional<Clock::time_point>* now);
  // The request's context, or null when the server refuses the request (its
  // target does not parse, or its Host fields are wrong).
  static RequestContext* AcceptedContext(ServerConnection& conn, const HttpRequest& req);
  // The server's own response to "OPTIONS *" into `res`; an ending when
  // reading its body ends the request instead.
  static boost::asio::awaitable<std::optional<Ending>> RespondToOptionsStar(
      ServerConnection& conn, HttpResponse& res, Clock::time_point start);
  // Writes the server's refusal of a request it cannot take (observed under
  // `route`); the connection then closes.
  static boost::asio::awaitable<Ending> Refuse(ServerConnection& conn,
                                               boost::beast::http::status status,
                                               std::string_view text, std::string_view route,
                                               Clock::time_point start);
  // Once the response is out: keep alive, or close, lingering while the
  // caller may still be sending.
  static Ending EndingAfterResponse(ServerConnection& conn, const HttpRequest& req,
                                    unsigned status);

  // Whether the request's body is neither read nor complete.
  // REQUIRES: the request is the connection's current one.
  static bool UnreadBodyPending(const ServerConnection& conn);

  // The named endings (nginx's set_keepalive, set_lingering_close,
  // finalize_connection). SetKeepAlive drops the rest of a small body nobody
  // read (REQUIRES: UnreadBodyPending), or turns into a lingering close when
  // it cannot.
  static boost::asio::awaitable<Ending> SetKeepAlive(ServerConnection& conn);
  static boost::asio::awaitable<void> SetLingeringClose(ServerConnection& conn);
  static boost::asio::awaitable<void> FinalizeConnection(ServerConnection& conn, Ending ending);

  // After each request, however it ended: gives back the input buffer when
  // large (all of it when the connection ends), and memory to the system when
  // the request was large (`body_capacity`: what its body took); returns true
  // when it gave memory to the system (which takes time).
  static bool GiveBackMemory(ServerConnection& conn, size_t body_capacity, bool serve_next);
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SESSION_H_
