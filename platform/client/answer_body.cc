// AnswerParser (answer_parser.h): the body's framing, after the head.

#include "platform/client/answer_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "platform/client/answer_syntax.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace platform {

namespace http = boost::beast::http;
using answer_syntax::CheckField;
using answer_syntax::IsControl;
using answer_syntax::IsSpace;
using boost::system::error_code;

std::size_t AnswerParser::PutBody(const char* data, std::size_t n, std::string_view* piece,
                                  error_code& ec) {
  ec = {};
  *piece = {};
  switch (state_) {
    case State::kBody:
    case State::kChunkData: {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
      if (k == 0) {
        ec = http::error::need_more;
        return 0;
      }
      *piece = std::string_view(data, k);
      left_ -= k;
      if (left_ == 0) {
        if (state_ == State::kBody) {
          state_ = State::kDone;
        } else {
          state_ = State::kChunkLine;
          expect_crlf_ = true;
        }
      }
      return k;
    }
    case State::kToEof:
      if (n == 0) {
        ec = http::error::need_more;
        return 0;
      }
      *piece = std::string_view(data, n);
      return n;
    case State::kChunkLine:
      return ChunkLine(data, n, ec);
    case State::kTrailers:
      return Trailers(data, n, ec);
    default:
      ec = http::error::stale_parser;
      return 0;
  }
}

// chunk = chunk-size [ chunk-ext ] CRLF, after the CRLF that ends the chunk before.
std::size_t AnswerParser::ChunkLine(const char* data, std::size_t n, error_code& ec) {
  std::size_t i = 0;
  if (expect_crlf_) {
    if (n < 2) {
      ec = http::error::need_more;
      return 0;
    }
    if (data[0] != '\r' || data[1] != '\n') {
      ec = http::error::bad_chunk;
      return 0;
    }
    i = 2;
  }
  const std::size_t last = std::min(n, i + limit_);
  const std::size_t from = std::max(i, line_scan_);  // the line's bytes looked at before: no CR
  const void* found = std::memchr(data + from, '\r', last - from);
  if (found == nullptr || static_cast<const char*>(found) + 1 >= data + last) {
    line_scan_ = found == nullptr ? last : static_cast<const char*>(found) - data;
    // A line longer than a head may be is not waited for.
    ec = last - i >= limit_ ? http::error::bad_chunk : http::error::need_more;
    return 0;
  }
  const std::size_t cr = static_cast<const char*>(found) - data;
  line_scan_ = 0;
  if (data[cr + 1] != '\n') {
    ec = http::error::bad_line_ending;
    return 0;
  }
  std::size_t p = i;
  std::uint64_t size = 0;
  if (HexValue(data[p]) < 0) {
    ec = http::error::bad_chunk;
    return 0;
  }
  for (int d; (d = HexValue(data[p])) >= 0; ++p) {
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      ec = http::error::bad_chunk;
      return 0;
    }
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  expect_crlf_ = false;
  if (size == 0) {
    // The last chunk is taken with its trailers, once they are all here.
    ext_ = p;
    last_line_ = cr;
    trailer_scan_ = cr;
    state_ = State::kTrailers;
    return Trailers(data, n, ec);
  }
  if (!ChunkExtensions(data, p, cr)) {
    ec = http::error::bad_chunk_extension;
    return 0;
  }
  left_ = size;
  state_ = State::kChunkData;
  return cr + 2;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), [p, cr).
bool AnswerParser::ChunkExtensions(const char* data, std::size_t p, std::size_t cr) {
  auto skip_space = [&] {
    const std::size_t from = p;
    while (p < cr && IsSpace(data[p])) ++p;
    return p > from;
  };
  auto skip_token = [&] {
    const std::size_t from = p;
    while (p < cr && IsHttpTokenChar(data[p])) ++p;
    return p > from;
  };
  while (p < cr) {
    skip_space();
    if (p == cr || data[p] != ';') return false;
    ++p;
    skip_space();
    if (!skip_token()) return false;
    const bool space = skip_space();
    if (p == cr) return !space;
    if (data[p] == ';') continue;
    if (data[p] != '=') return false;
    ++p;
    skip_space();
    if (p < cr && data[p] == '"') {
      for (++p;; ++p) {
        if (p >= cr || IsControl(data[p])) return false;
        if (data[p] == '"') break;
        if (data[p] == '\\') ++p;
      }
      ++p;
    } else if (!skip_token()) {
      return false;
    }
  }
  return true;
}

// The last chunk's line, from its extensions (at ext_) to its CR (at last_line_), then
// trailer-section = *( field-line CRLF ) CRLF: waited for whole, as long as a head may be,
// then checked and dropped. Nothing is used until then: the offsets stay valid.
std::size_t AnswerParser::Trailers(const char* data, std::size_t n, error_code& ec) {
  const std::string_view seen(data, std::min(n, limit_));
  const std::size_t end =
      seen.find("\r\n\r\n", trailer_scan_ > last_line_ + 3 ? trailer_scan_ - 3 : last_line_);
  if (end == std::string_view::npos) {
    trailer_scan_ = seen.size();
    ec = n >= limit_ ? http::error::header_limit : http::error::need_more;
    return 0;
  }
  if (!ChunkExtensions(data, ext_, last_line_)) {
    ec = http::error::bad_chunk_extension;
    return 0;
  }
  // Each field ends at a CRLF that no whitespace follows; every other CR is a fold's.
  for (std::size_t line = last_line_ + 2; line < end + 2;) {
    std::size_t r = line;
    for (;;) {
      r = seen.find('\r', r);
      if (seen[r + 1] != '\n') {
        // A bare CR: in the name, or after what is wrong before it.
        if (r == line || CheckField(data, line, r + 1, ec) != 0 || ec == http::error::bad_value) {
          ec = http::error::bad_line_ending;
        }
        return 0;
      }
      if (r + 2 < end + 2 && IsSpace(seen[r + 2])) {
        r += 2;
        continue;
      }
      break;
    }
    CheckField(data, line, r, ec);
    if (ec) return 0;
    line = r + 2;
  }
  state_ = State::kDone;
  return end + 4;
}

void AnswerParser::PutEof(error_code& ec) {
  ec = {};
  if (state_ == State::kToEof) {
    state_ = State::kDone;
  } else if (state_ != State::kDone) {
    ec = http::error::partial_message;
  }
}

}  // namespace platform
