// AnswerParser: reads an HTTP/1.0 or HTTP/1.1 answer (a response) from the bytes of a
// connection, its head first, then its body's framing, without building a field container:
// of the head's fields it keeps only what the pooled client reads (the status, Content-Type,
// Content-Encoding, Location, and the framing: Content-Length, Transfer-Encoding,
// Connection).
//
// What it accepts is what Beast's response parser accepts, and it fails with Beast's error
// codes (boost::beast::http::error) where Beast would: a status line `HTTP/1.x DDD reason`,
// fields `token ":" OWS value OWS` with CRLF line ends, obsolete line folding joined with one
// space (at most 4096 bytes of a folded value), Content-Length as a list of equal decimal
// numbers, chunked as the last transfer coding and never together with Content-Length, a body
// to the connection's end otherwise. The answer to a HEAD request, a 1xx, 204 or 304 has no
// body whatever its fields say. A line not yet complete is checked as far as it came, so a
// head fails as soon as it is wrong.
//
// Where it is stricter, so that what a hostile upstream makes the caller hold or wait for
// stays bounded: the whole head (not each unfinished line of it) must fit in the header
// limit, else header_limit; so must a chunk's line (else bad_chunk) and the trailer section
// (else header_limit); a quoted chunk extension that a control byte or the line's end breaks
// fails at once (bad_chunk_extension). Trailer fields are checked and dropped, never read as
// framing.
//
// The caller owns the bytes. PutHead is given everything received so far (the head starts at
// the first byte) and parses the lines that are complete; the views it leaves (content_type()
// and the others) point into those bytes, valid as long as they stay where they are. PutHead
// may rewrite bytes of the head in place (a folded value is joined where it stands). PutBody
// is given the bytes after what it used before; a piece it hands out is a view into them.
//
// One answer at a time; Reset starts the next. Not thread-safe.

#ifndef SCOPEGATE_PLATFORM_CLIENT_ANSWER_PARSER_H_
#define SCOPEGATE_PLATFORM_CLIENT_ANSWER_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace platform {

class AnswerParser {
 public:
  // Starts a new answer. `head_request`: the answer is to a HEAD request, and has no body.
  void Reset(bool head_request, std::size_t header_limit);

  // Parses the head from `data` (all `n` bytes of the answer received so far). Returns the
  // head's length once it is complete, with `ec` clear; 0 with http::error::need_more while it
  // is not; 0 with another error for a head that can never be read.
  std::size_t PutHead(char* data, std::size_t n, boost::system::error_code& ec);

  // Parses the body's framing from `data` (`n` bytes that follow what was used before).
  // Returns how many bytes it used, the body's bytes among them in *piece (a view into data,
  // empty when the bytes used were framing only), with `ec` clear, or http::error::need_more
  // when nothing could be used; or a framing error. REQUIRES: header_done(), !is_done().
  std::size_t PutBody(const char* data, std::size_t n, std::string_view* piece,
                      boost::system::error_code& ec);

  // The connection has ended: completes an answer whose body runs to the connection's end,
  // else fails with http::error::partial_message.
  void PutEof(boost::system::error_code& ec);

  bool header_done() const { return state_ > State::kFields; }
  bool is_done() const { return state_ == State::kDone; }
  // Whether the connection may carry another exchange once this answer is done: HTTP/1.1
  // without "Connection: close", or HTTP/1.0 with "Connection: keep-alive"; never for a body
  // that runs to the connection's end. REQUIRES: header_done().
  bool keep_alive() const;

  int status() const { return status_; }
  int version() const { return version_; }  // 10 or 11
  std::optional<std::uint64_t> content_length() const {
    return content_length_seen_ ? std::optional<std::uint64_t>(content_length_) : std::nullopt;
  }
  bool chunked() const { return chunked_; }
  // The first of each of these fields, empty when absent. REQUIRES: header_done().
  std::string_view content_type() const { return View(content_type_); }
  std::string_view content_encoding() const { return View(content_encoding_); }
  std::string_view location() const { return View(location_); }
  bool has_content_type() const { return content_type_.seen; }
  bool has_content_encoding() const { return content_encoding_.seen; }
  bool has_location() const { return location_.seen; }

 private:
  enum class State {
    kStatusLine,
    kFields,
    kBody,       // Content-Length bytes
    kToEof,      // to the connection's end
    kChunkLine,  // a chunk's size line (after the CRLF that ends the chunk before)
    kChunkData,  // the chunk's bytes
    kTrailers,   // after the last chunk's line, up to the empty line
    kDone,
  };

  // A kept field's value: where it lies in the head.
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool seen = false;
  };

  std::string_view View(const Span& s) const {
    return s.seen ? std::string_view(base_ + s.offset, s.size) : std::string_view();
  }

  bool ParseStatusLine(const char* line, std::size_t size, boost::system::error_code& ec,
                       bool partial);
  // Checks the line being read, up to `end` (what has come of it), as far as it came.
  void CheckSoFar(const char* data, std::size_t end, boost::system::error_code& ec);
  // One field, [begin, end) of `data` (its line, or lines when `folded`, the last CRLF
  // excluded).
  void ParseField(char* data, std::size_t begin, std::size_t end, bool folded,
                  boost::system::error_code& ec);
  void Connection(std::string_view value, boost::system::error_code& ec);
  void ContentLength(std::string_view value, boost::system::error_code& ec);
  void TransferEncoding(std::string_view value, boost::system::error_code& ec);
  void FinishHead();
  std::size_t ChunkLine(const char* data, std::size_t n, boost::system::error_code& ec);
  static bool ChunkExtensions(const char* data, std::size_t p, std::size_t cr);
  std::size_t Trailers(const char* data, std::size_t n, boost::system::error_code& ec);

  State state_ = State::kStatusLine;
  bool head_request_ = false;
  std::size_t limit_ = 0;
  std::size_t line_ = 0;     // where the head's next line starts
  std::size_t scan_ = 0;     // where to look on for its end
  std::size_t checked_ = 0;  // how far its bytes are known to be fine
  bool in_value_ = false;    // the line being read is a field's, and its name has ended
  bool folded_ = false;      // the field being read has a fold
  const char* base_ = nullptr;
  int status_ = 0;
  int version_ = 0;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool chunked_ = false;
  bool content_length_seen_ = false;
  bool need_eof_ = false;         // the body runs to the connection's end
  bool expect_crlf_ = false;      // a chunk's data ended; its CRLF comes next
  std::size_t line_scan_ = 0;     // how far a chunk's line was looked at for its end
  std::size_t ext_ = 0;           // the last chunk's extensions, in what PutBody is given
  std::size_t last_line_ = 0;     // the last chunk's line's CR, there too
  std::size_t trailer_scan_ = 0;  // how far the trailers' end was looked for
  std::uint64_t content_length_ = 0;
  std::uint64_t left_ = 0;  // of the body or the chunk
  Span content_type_;
  Span content_encoding_;
  Span location_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_ANSWER_PARSER_H_
