#include "platform/client/answer_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace platform {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxFoldedValue = 4096;

// tchar: the characters of a field name or a token.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Not allowed in a field value or a reason phrase: the controls but HTAB, and DEL.
constexpr std::array<bool, 256> kControl = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}();

bool IsToken(char c) { return kToken[static_cast<unsigned char>(c)]; }
bool IsControl(char c) { return kControl[static_cast<unsigned char>(c)]; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// `text` equals `lower` (lower-case letters and '-') but for the case of its letters; eight
// bytes at a time, as every name compared is at least that long. With each byte of `text`
// set to lower case by or-ing 0x20, only a letter can turn into a letter, only '-' or CR into
// '-', and no CR is in a value or a name.
bool NameIs(std::string_view text, std::string_view lower) {
  const std::size_t n = lower.size();
  if (text.size() != n) return false;
  constexpr std::uint64_t kLower = 0x20 * kOnes;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if ((Load8(text.data() + i) | kLower) != Load8(lower.data() + i)) return false;
  }
  return (Load8(text.data() + n - 8) | kLower) == Load8(lower.data() + n - 8);
}

// Whether [p, p + n) holds only what a field value may: no control but HTAB, no DEL; a CR
// only as a fold's, CR LF, whose LF is passed over. Eight bytes at a time while none of them
// is below 0x20 or DEL (tested without looking at each), then byte by byte from the first
// eight that hold one.
bool ValueIsClean(const char* p, std::size_t n) {
  auto clean = [](std::uint64_t x) {
    const std::uint64_t del = x ^ (0x7f * kOnes);
    return ((((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHighs) == 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!clean(Load8(p + i))) break;
  }
  // The last bytes as the eight that end the value, some of them looked at already.
  if (i + 8 > n && n >= 8 && clean(Load8(p + n - 8))) return true;
  for (; i < n; ++i) {
    if (p[i] == '\r') {
      ++i;
    } else if (IsControl(p[i])) {
      return false;
    }
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Checks the syntax of one field, [begin, end) of `d`: `name ":" value`, the value's lines
// joined by obs-folds (CRLF and whitespace, which the caller has seen to). Returns the
// colon's position, or 0 with the failure in `ec`. REQUIRES: a CR in [begin, end].
std::size_t CheckField(const char* d, std::size_t begin, std::size_t end,
                       boost::system::error_code& ec) {
  // A CR (no token character) ends the name at `end` if nothing before.
  std::size_t i = begin;
  while (IsToken(d[i])) ++i;
  if (i == begin || i == end || d[i] != ':') {
    ec = http::error::bad_field;
    return 0;
  }
  if (!ValueIsClean(d + i + 1, end - i - 1)) {
    ec = http::error::bad_value;
    return 0;
  }
  return i;
}

// One piece of a value (between folds), trimmed of its whitespace: [*s, *e).
void Trim(const char* d, std::size_t* s, std::size_t* e) {
  while (*s < *e && IsSpace(d[*s])) ++*s;
  while (*e > *s && IsSpace(d[*e - 1])) --*e;
}

}  // namespace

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
  auto digit = [&](std::size_t i) { return i < size ? IsDigit(line[i]) : partial; };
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
    } else if (!IsToken(c)) {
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
  const void* found = std::memchr(data + i, '\r', last - i);
  if (found == nullptr || static_cast<const char*>(found) + 1 >= data + last) {
    // A line longer than a head may be is not waited for.
    ec = last - i >= limit_ ? http::error::bad_chunk : http::error::need_more;
    return 0;
  }
  const std::size_t cr = static_cast<const char*>(found) - data;
  if (data[cr + 1] != '\n') {
    ec = http::error::bad_line_ending;
    return 0;
  }
  std::size_t p = i;
  std::uint64_t size = 0;
  if (HexDigit(data[p]) < 0) {
    ec = http::error::bad_chunk;
    return 0;
  }
  for (int d; (d = HexDigit(data[p])) >= 0; ++p) {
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
    while (p < cr && IsToken(data[p])) ++p;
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
