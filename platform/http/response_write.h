// Writing a complete answer: its head and body go out in one system call when
// the socket takes them (the common case, WriteNow in write_now.h), from the
// session's own step and without a trip through the scheduler; only what the
// socket does not take at once (Unwritten) is written asynchronously.
//
// Internal to the server; used on the connection's thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITE_H_
#define SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "platform/http/http_message.h"

namespace platform {

// Appends to `out` the status line and header block of `res` as they are
// sent: "HTTP/x.y", the code, the reason (the one set, else the code's
// standard phrase), each field as stored, then the empty line. The body's
// framing is the fields' (prepare_payload sets it for a string body).
void AppendHead(const HttpResponse& res, std::string* out);

// True when `res` has neither a Connection nor a Transfer-Encoding field: its
// framing is then the server's alone, and AppendFramedHead writes it.
bool FramedByServer(const HttpResponse& res);

// Appends to `out` the head of `res` as AppendHead would write it once
// version(`version`), keep_alive(`keep_alive`) and a Content-Length of
// `content_length` were set on it, without changing `res`: its fields in their
// order but for any Content-Length, then the Connection field that keep_alive
// sets ("close" for HTTP/1.1, "keep-alive" for HTTP/1.0, else none), then
// Content-Length, then the empty line. One pass over the fields instead of
// Beast's search and insertion of each framing field.
// REQUIRES: FramedByServer(res).
void AppendFramedHead(const HttpResponse& res, unsigned version, bool keep_alive,
                      uint64_t content_length, std::string* out);

// An answer's bytes: its head, then its body.
using ResponsePieces = std::array<boost::asio::const_buffer, 2>;

// What is left of `pieces` once their first `written` bytes are out.
ResponsePieces Unwritten(const ResponsePieces& pieces, std::size_t written);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_RESPONSE_WRITE_H_
