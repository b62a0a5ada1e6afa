// AnswerParser (answer_parser.h): the head, and what its fields say of the body.

#include "platform/client/answer_parser.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "platform/client/answer_syntax.h"
#include "platform/text/ascii.h"

namespace platform {

namespace http = boost::beast::http;
using answer_syntax::CheckField;
using answer_syntax::IsControl;
using answer_syntax::IsSpace;
using answer_syntax::kMaxFoldedValue;
using answer_syntax::NameIs;
using answer_syntax::ParseDecimal;
using answer_syntax::Trim;
using answer_syntax::ValueIsClean;
using boost::system::error_code;

void AnswerParser::Reset(bool head_request, std::size_t header_limit) {
  *this = AnswerParser();
  head_request_ = head_request;
  limit_ = header_limit;
}

bool AnswerParser::keep_alive() const {
  if (version_ >= 11 ? connection_close_ : !connection_keep_alive_) return false;
  return !need_eof_;
}

bool AnswerParser::ParseStatusLine(const char* line, std::size_t size, error_code& ec,
                                   bool partial) {
  // The line ends with its CR, which no check below accepts; with `partial` only what has
  // come of it is checked.
  auto digit = [&](std::size_t i) { return i < size ? IsAsciiDigit(line[i]) : partial; };
  auto is = [&](std::size_t i, char c) { return i < size ? line[i] == c : partial; };
  if (std::memcmp(line, "HTTP/", std::min<std::size_t>(size, 5)) != 0 || (size < 5 && !partial) ||
      !digit(5) || !is(6, '.') || !digit(7)) {
    ec = http::error::bad_version;
    return false;
  }
  if (size > 7) version_ = 10 * (line[5] - '0') + (line[7] - '0');
  if ((size > 7 && (version_ < 10 || version_ > 11)) || !is(8, ' ')) {
    ec = http::error::bad_version;
    return false;
  }
  if (!digit(9) || !digit(10) || !digit(11) || !is(12, ' ')) {
    ec = http::error::bad_status;
    return false;
  }
  if (size < 13) return true;
  status_ = 100 * (line[9] - '0') + 10 * (line[10] - '0') + (line[11] - '0');
  for (std::size_t i = 13; i < size; ++i) {
    if (IsControl(line[i])) {
      ec = http::error::bad_reason;
      return false;
    }
  }
  return true;
}

void AnswerParser::CheckSoFar(const char* data, std::size_t end, error_code& ec) {
  if (state_ == State::kStatusLine) {
    // Its first 13 bytes again (a few comparisons), the reason from where the last look ended.
    if (!ParseStatusLine(data, std::min<std::size_t>(end, 13), ec, /*partial=*/true)) return;
    checked_ = std::max<std::size_t>(checked_, 13);
  }
  std::size_t i = std::max(checked_, line_);
  for (; i < end; ++i) {
    const char c = data[i];
    if (state_ == State::kStatusLine || in_value_) {
      if (c == '\r') {
        ++i;  // a fold's CRLF: the scan saw the LF and the whitespace after it
      } else if (IsControl(c)) {
        ec = state_ == State::kStatusLine ? http::error::bad_reason : http::error::bad_value;
        return;
      }
    } else if (c == ':' && i > line_) {
      in_value_ = true;
    } else if (!IsHttpTokenChar(c)) {
      ec = http::error::bad_field;
      return;
    }
  }
  checked_ = i;  // past a CR's LF too
}

std::size_t AnswerParser::PutHead(char* data, std::size_t n, error_code& ec) {
  ec = {};
  base_ = data;
  const std::size_t last = std::min(n, limit_);
  auto need_more = [&] {
    ec = n >= limit_ ? http::error::header_limit : http::error::need_more;
    return std::size_t{0};
  };
  // A line not yet complete is checked as far as it came, so that a head that is wrong
  // already fails at once, not once its line ends.
  auto line_so_far = [&](std::size_t end) {
    CheckSoFar(data, end, ec);
    return ec ? std::size_t{0} : need_more();
  };
  if (state_ == State::kStatusLine) {
    const void* cr = std::memchr(data + scan_, '\r', last - scan_);
    if (cr == nullptr) {
      scan_ = last;
      return line_so_far(last);
    }
    const std::size_t r = static_cast<const char*>(cr) - data;
    if (r + 1 >= last) {
      scan_ = r;
      return line_so_far(r);
    }
    if (!ParseStatusLine(data, r, ec, /*partial=*/false)) return 0;
    if (data[r + 1] != '\n') {
      ec = http::error::bad_line_ending;
      return 0;
    }
    line_ = scan_ = checked_ = r + 2;
    state_ = State::kFields;
  }
  for (;;) {
    if (line_ + 2 > last) return need_more();
    if (data[line_] == '\r') {
      if (data[line_ + 1] != '\n') {
        ec = http::error::bad_line_ending;
        return 0;
      }
      FinishHead();
      return line_ + 2;
    }
    // The field's end: a CRLF not followed by whitespace (which would fold the line).
    for (;;) {
      const void* cr = std::memchr(data + scan_, '\r', last - scan_);
      if (cr == nullptr) {
        scan_ = last;
        return line_so_far(last);
      }
      const std::size_t r = static_cast<const char*>(cr) - data;
      if (r + 1 < last && data[r + 1] != '\n') {
        // What comes before the bare CR may be at fault first, and in a name it is.
        CheckSoFar(data, r + 1, ec);
        if (!ec) ec = http::error::bad_line_ending;
        return 0;
      }
      if (r + 2 >= last) {
        scan_ = r;
        return line_so_far(r + 1);  // a name cannot end in the CR
      }
      scan_ = r + 2;
      if (IsSpace(data[r + 2])) {
        folded_ = true;
        continue;
      }
      ParseField(data, line_, r, folded_, ec);
      if (ec) return 0;
      line_ = checked_ = r + 2;
      in_value_ = folded_ = false;
      break;
    }
  }
}

void AnswerParser::ParseField(char* d, std::size_t begin, std::size_t end, bool folded,
                              error_code& ec) {
  // The name, told apart by its length first: most fields of an answer are none of those
  // kept, and cost a switch. A name that is one of them (letters and '-') is a token; any
  // other is checked for one.
  const void* found = std::memchr(d + begin, ':', end - begin);
  if (found == nullptr) {
    ec = http::error::bad_field;
    return;
  }
  const std::size_t colon = static_cast<const char*>(found) - d;
  const std::string_view name(d + begin, colon - begin);
  enum class Kind { kOther, kLocation, kConnection, kType, kLength, kEncoding, kTransfer };
  Kind kind = Kind::kOther;
  switch (name.size()) {
    case 8:
      if (NameIs(name, "location")) kind = Kind::kLocation;
      break;
    case 10:
      if (NameIs(name, "connection")) kind = Kind::kConnection;
      break;
    case 12:
      if (NameIs(name, "content-type")) kind = Kind::kType;
      break;
    case 14:
      if (NameIs(name, "content-length")) kind = Kind::kLength;
      break;
    case 16:
      if (NameIs(name, "content-encoding")) {
        kind = Kind::kEncoding;
      } else if (NameIs(name, "proxy-connection")) {
        kind = Kind::kConnection;
      }
      break;
    case 17:
      if (NameIs(name, "transfer-encoding")) kind = Kind::kTransfer;
      break;
    default:
      break;
  }
  if (kind == Kind::kOther) {
    if (CheckField(d, begin, end, ec) == 0) return;
  } else if (!ValueIsClean(d + colon + 1, end - colon - 1)) {
    ec = http::error::bad_value;
    return;
  }
  std::size_t value = colon + 1;
  std::size_t size = 0;
  if (!folded) {
    std::size_t e = end;
    Trim(d, &value, &e);
    size = e - value;
  } else {
    // Its pieces between folds, trimmed, joined with one space where the value stands.
    bool started = false;
    std::size_t i = colon + 1;
    for (;;) {
      std::size_t s = i;
      const void* cr = std::memchr(d + i, '\r', end - i);
      std::size_t e = cr == nullptr ? end : static_cast<const char*>(cr) - d;
      i = e;
      Trim(d, &s, &e);
      if (e > s) {
        if (!started) {
          value = s;
          size = e - s;
          started = true;
        } else {
          if (size + 1 + (e - s) > kMaxFoldedValue) {
            ec = http::error::header_limit;
            return;
          }
          d[value + size] = ' ';
          std::memmove(d + value + size + 1, d + s, e - s);
          size += 1 + (e - s);
        }
      }
      if (i == end) break;
      if (started && size > kMaxFoldedValue) {
        ec = http::error::header_limit;
        return;
      }
      i += 2;  // the fold's CRLF
    }
  }
  const std::string_view text(d + value, size);
  auto keep = [&](Span* kept) {
    if (!kept->seen) *kept = Span{value, size, true};
  };
  switch (kind) {
    case Kind::kLocation:
      keep(&location_);
      break;
    case Kind::kType:
      keep(&content_type_);
      break;
    case Kind::kEncoding:
      keep(&content_encoding_);
      break;
    case Kind::kConnection:
      Connection(text, ec);
      break;
    case Kind::kLength:
      ContentLength(text, ec);
      break;
    case Kind::kTransfer:
      TransferEncoding(text, ec);
      break;
    case Kind::kOther:
      break;
  }
}

// The fields that frame the body or tell whether the connection is kept, as Beast reads them.

void AnswerParser::Connection(std::string_view value, error_code& ec) {
  namespace beast = boost::beast;
  if (NameIs(value, "keep-alive")) {  // the usual value, spared the list's reading
    connection_keep_alive_ = true;
    return;
  }
  const http::opt_token_list list{value};
  if (!http::validate_list(list)) {
    ec = http::error::bad_value;
    return;
  }
  for (const auto& token : list) {
    if (beast::iequals(token, "close")) connection_close_ = true;
    if (beast::iequals(token, "keep-alive")) connection_keep_alive_ = true;
  }
}

void AnswerParser::ContentLength(std::string_view value, error_code& ec) {
  if (chunked_) {
    ec = http::error::bad_content_length;
    return;
  }
  std::uint64_t v = 0;
  if (ParseDecimal(value, &v)) {  // one number, the usual value
    if (content_length_seen_ && v != content_length_) {
      ec = http::error::multiple_content_length;
      return;
    }
    content_length_ = v;
    content_length_seen_ = true;
    return;
  }
  // A list of numbers, each the same: every element a number, none empty.
  const std::size_t elements = 1 + std::count(value.begin(), value.end(), ',');
  const http::opt_token_list list{value};
  if (list.begin() == list.end() || !http::validate_list(list)) {
    ec = http::error::bad_content_length;
    return;
  }
  std::size_t seen = 0;
  for (const auto& token : list) {
    if (!ParseDecimal(token, &v)) {
      ec = http::error::bad_content_length;
      return;
    }
    ++seen;
    if (content_length_seen_ && v != content_length_) {
      ec = http::error::multiple_content_length;
      return;
    }
    content_length_ = v;
    content_length_seen_ = true;
  }
  if (seen != elements) ec = http::error::bad_content_length;
}

void AnswerParser::TransferEncoding(std::string_view value, error_code& ec) {
  namespace beast = boost::beast;
  if (chunked_ || content_length_seen_) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  // Chunked only as the last coding; any other framing reads the body to the end.
  const http::token_list list{value};
  auto it = std::find_if(list.begin(), list.end(),
                         [](std::string_view s) { return beast::iequals(s, "chunked"); });
  if (it == list.end() || std::next(it) != list.end()) return;
  chunked_ = true;
}

void AnswerParser::FinishHead() {
  if (head_request_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (content_length_seen_) {
    left_ = content_length_;
    state_ = left_ > 0 ? State::kBody : State::kDone;
  } else if (chunked_) {
    state_ = State::kChunkLine;
  } else {
    need_eof_ = true;
    state_ = State::kToEof;
  }
}

}  // namespace platform
