// ResponseWriter: the one road by which a response leaves: whole (Send, what
// the server does with the HttpResponse a handler filled, and with the
// refusals it makes itself) or as it comes (Begin, Write, Finish: a handler's
// way to stream its response instead of filling the HttpResponse it is given).
//
// Send frames the response with Content-Length (no body for HEAD, 1xx, 204
// and 304, the length its body would have for HEAD), decides whether the
// connection stays open after it, and writes head and body in one system call
// when the socket takes them (response_write.h).
//
// The handler sends the head (status and header fields) with Begin, then the
// body in pieces with Write, then completes the answer with Finish. Each call
// awaits the socket, so a caller that reads slowly slows the handler down
// (backpressure); nothing is buffered beyond the piece being written. A
// write that cannot complete within the server's write time limit fails.
//
// Framing is the server's: Begin removes any Content-Length, Transfer-Encoding
// and Connection the head carries and sets them itself: Content-Length when
// the handler gives the length, otherwise chunked transfer for HTTP/1.1 and,
// for HTTP/1.0, a body that ends when the connection closes. An answer to HEAD,
// and one with status 1xx, 204 or 304, carries no body: Write accepts the
// pieces and drops them.
//
// Once Begin has succeeded the HttpResponse of the handler is ignored and the
// server writes nothing of its own for the request. An answer that was begun
// but not finished when the handler returns, or that was aborted, is never
// passed off as complete: the server resets the connection (no final chunk,
// fewer bytes than Content-Length, or no orderly end of a close-delimited
// body). Any failure of the writer also ends the connection after the handler
// returns.
//
// One writer per request, made by the server (RequestContext::writer()); used
// on the handler's thread only, one call at a time. A context not made by the
// server has a writer whose calls fail with operation_not_supported.

#ifndef SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITER_H_
#define SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/result.hpp>

#include "platform/http/http_message.h"
#include "platform/http/response_write.h"

namespace platform {

class ServerConnection;

class ResponseWriter {
 public:
  enum class State { kNotBegun, kBegun, kFinished, kFailed };

  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Send's twin (coroutine_notes.h): frames `res` and writes what the socket
  // takes now. Returns the outcome once all of it is out (or writing failed);
  // nullopt when the rest must be awaited with Send. Either way, once called,
  // the writer has begun.
  // REQUIRES: state() == kNotBegun; `res` stays alive and unchanged until the
  // outcome is known.
  std::optional<boost::system::result<void>> TrySend(HttpResponse& res);

  // Sends `res` whole, as described above: TrySend, then what is left.
  // REQUIRES: state() == kNotBegun, or TrySend of the same `res` returned nullopt.
  boost::asio::awaitable<boost::system::result<void>> Send(HttpResponse& res);

  // Sends the status line and the header fields of `head` (its version and
  // framing fields are replaced, see above). `content_length`: the exact
  // number of body bytes that will follow, when known.
  // REQUIRES: state() == kNotBegun.
  boost::asio::awaitable<boost::system::result<void>> Begin(
      const boost::beast::http::response_header<>& head,
      std::optional<uint64_t> content_length = std::nullopt);

  // Sends `piece` (nothing for an empty one) and returns once the socket has
  // taken it. Fails, and fails the answer, when writing fails or takes longer
  // than the write time limit, or when the pieces would exceed the
  // Content-Length given to Begin.
  // REQUIRES: state() == kBegun.
  boost::asio::awaitable<boost::system::result<void>> Write(std::string_view piece);

  // Completes the answer (the final chunk of a chunked body). Fails, and
  // fails the answer, when fewer bytes were written than the Content-Length
  // given to Begin, or when the last write fails.
  // REQUIRES: state() == kBegun.
  boost::asio::awaitable<boost::system::result<void>> Finish();

  // Gives up on the answer: it will not be completed, and the server resets
  // the connection once the handler returns. Nothing more may be written.
  // Safe in any state; after Finish it does nothing.
  void Abort();

  State state() const { return state_; }
  // The status given to Begin (0 before).
  unsigned status() const { return status_; }
  // True once Begin succeeded (the server then writes nothing of its own).
  bool begun() const { return state_ != State::kNotBegun; }
  // Whether TrySend (or Send) framed the answer for a connection that stays
  // open after it (false before, and for a refusal).
  bool keep_alive() const { return keep_alive_; }

 private:
  friend class ServerConnection;
  // Makes the writer new for the request `req` on `conn` (the session's);
  // `req` null for a refusal of the server's own, which Send writes as it was
  // made and after which the connection ends.
  void Reset(ServerConnection* conn, const HttpRequest* req) {
    conn_ = conn;
    req_ = req;
    state_ = State::kNotBegun;
    status_ = 0;
    chunked_ = drop_body_ = keep_alive_ = false;
    remaining_.reset();
    unsent_ = {};
  }

  boost::asio::awaitable<boost::system::result<void>> Fail(boost::system::error_code ec);
  // Ends a whole response sent with TrySend or Send, as `ec` says.
  boost::system::result<void> Sent(boost::system::error_code ec);

  ServerConnection* conn_ = nullptr;  // not owned
  const HttpRequest* req_ = nullptr;  // not owned
  State state_ = State::kNotBegun;
  unsigned status_ = 0;
  bool chunked_ = false;
  bool drop_body_ = false;
  bool keep_alive_ = false;
  std::optional<uint64_t> remaining_;  // bytes still owed under Content-Length
  ResponsePieces unsent_{};            // what TrySend left for Send
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITER_H_
