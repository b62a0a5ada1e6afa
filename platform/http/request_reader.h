// Reading a request off a connection: its header block, then (when a handler
// asks) its body, into a Beast request parser.
//
// The header block is framed here, not by Beast: the reader finds the blank
// line that ends it, bounded by the block limit, and checks each field line
// against the most one Beast field holds, so the parser is only handed a
// complete block it can store. Body bytes are parsed as they arrive; the input
// kept unparsed while the body is read (a chunk header, the trailer) is
// bounded too. Nothing here throws.
//
// Time limits: a header block must arrive within options.header_timeout of
// its first byte (of the connection's opening, for the first request); a
// kept-alive connection may wait options.idle_timeout for that first byte;
// each read of a body must complete within options.body_read_timeout. The
// bytes of an incomplete header block count against the process-wide budget
// (ConnectionRegistry), which may close the connection to stay within it.
//
// Input beyond what a step needs stays in the connection's buffer for the next
// step. Used on the connection's thread only.

#ifndef SCOPEGATE_PLATFORM_HTTP_REQUEST_READER_H_
#define SCOPEGATE_PLATFORM_HTTP_REQUEST_READER_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/server_connection.h"

namespace platform {

// The longest header field line, its line end included: Beast keeps a field's
// name and value lengths in 16 bits.
inline constexpr size_t kMaxFieldLine = 65535;

// Finds the end of a header block in input as it arrives, checking its lines
// on the way. Each call scans only what the previous calls have not seen.
class HeaderBlockScanner {
 public:
  enum class State {
    kNeedMore,     // no blank line yet; the input so far is acceptable
    kComplete,     // block_size() bytes make the block, blank line included
    kTooLarge,     // the block is, or will be, longer than the limit
    kLineTooLong,  // a field line is longer than kMaxFieldLine
    kFolded,       // a field line continues on the next (obs-fold)
  };

  // `refuse_folding`: a line that starts with a blank after the request line
  // is kFolded; otherwise it is left to the parser.
  HeaderBlockScanner(size_t block_limit, bool refuse_folding)
      : limit_(block_limit), refuse_folding_(refuse_folding) {}

  // REQUIRES: `input` starts where the block starts and extends what the
  // previous call saw.
  State Scan(std::string_view input);

  size_t block_size() const { return block_size_; }

  // False when no field line seen starts with "t" or "T": none can be a
  // Transfer-Encoding field, and the block is framed as sent
  // (RequestFraming::kAsSent) without a look at its lines.
  bool may_have_transfer_encoding() const { return may_have_transfer_encoding_; }

 private:
  size_t limit_;
  bool refuse_folding_;
  size_t pos_ = 0;         // next byte to look at
  size_t line_start_ = 0;  // start of the line that contains pos_
  bool first_line_ = true;
  size_t block_size_ = 0;
  bool may_have_transfer_encoding_ = false;
};

// Reads until the parser holds a complete header. `kept_alive`: the
// connection has served a request before (it waits under the idle limit
// until the next one starts). `now`: the current time, when the caller read
// it in the same step (no wait since), for the limit that starts at once.
// Returns
// http::error::end_of_stream when the connection ends before a request starts,
// http::error::partial_message when it ends inside the block,
// http::error::header_limit for a block over the limit or a field line over
// kMaxFieldLine, http::error::bad_obs_fold for a folded line,
// http::error::bad_transfer_encoding for a body that cannot be framed
// unambiguously (request_framing.h), a parse error of the parser, or the
// read's own error (a time limit shows as one). A request framed by its
// chunked coding over a Content-Length is parsed without the Content-Length
// fields and sets c.close_after.
boost::asio::awaitable<boost::system::error_code> ReadHeader(
    ServerConnection& c, RequestParser& parser, bool kept_alive,
    std::optional<Clock::time_point> now = std::nullopt);

// Reads the rest of the body into the parser, up to the parser's body limit.
// Returns http::error::body_limit, a parse error (http::error::bad_chunk for a
// chunk header or trailer longer than kMaxFieldLine), http::error::partial_message
// when the connection ends inside the body, or the read's own error.
// REQUIRES: ReadHeader succeeded with this parser.
boost::asio::awaitable<boost::system::error_code> ReadRequestBody(ServerConnection& c,
                                                                  RequestParser& parser);

// Reads the rest of a body the handler did not ask for and drops it, up to
// `limit` bytes; returns http::error::body_limit when it is longer (the
// connection must then close). REQUIRES: ReadHeader succeeded with this parser.
boost::asio::awaitable<boost::system::error_code> DiscardRequestBody(ServerConnection& c,
                                                                     RequestParser& parser,
                                                                     uint64_t limit);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_REQUEST_READER_H_
