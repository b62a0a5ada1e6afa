// How a request's body is framed, decided from its header block before the
// parser reads it, so that no two readers of the same bytes can disagree on
// where the request ends.
//
// Beast frames a body by Content-Length unless the final Transfer-Encoding is
// `chunked`; it lets a Transfer-Encoding it does not understand pass, and the
// body is then framed by Content-Length or by nothing. A server behind a proxy
// that frames such a request otherwise would read a second, smuggled request
// out of the first one's body. The server therefore takes only one
// Transfer-Encoding, `chunked` alone, and only from HTTP/1.1 callers; a
// request with both Transfer-Encoding and Content-Length is framed by the
// chunked coding and its connection ends after the answer.
//
// Pure functions of the block's text; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_REQUEST_FRAMING_H_
#define SCOPEGATE_PLATFORM_HTTP_REQUEST_FRAMING_H_

#include <string>
#include <string_view>

namespace platform {

enum class RequestFraming {
  kAsSent,             // no Transfer-Encoding: the parser frames the body itself
  kChunked,            // Transfer-Encoding: chunked, without Content-Length
  kChunkedOverLength,  // chunked, with Content-Length fields the server ignores
  kRefused,            // cannot be framed unambiguously: answered 400, then closed
};

// The framing of the request whose complete header block (request line,
// field lines and the blank line) is `block`. kRefused when a
// Transfer-Encoding is present in an HTTP/1.0 (or older) request, or its
// codings, all its field lines taken together, are anything but the single
// coding `chunked` (letter case aside).
// REQUIRES: the block's field lines are not folded.
RequestFraming FramingOf(std::string_view block);

// `block` without its Content-Length field lines.
std::string WithoutContentLength(std::string_view block);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_REQUEST_FRAMING_H_
