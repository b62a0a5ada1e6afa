// AnswerParser against Beast's response parser, the reference it must agree with: a table of
// well-formed and hostile answers, each also delivered in pieces at every split, and many
// answers mutated at random.

#include "platform/client/answer_parser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace platform {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Both readers get this same bound on the head, 65536 bytes, since otherwise they would disagree
// about long heads for no reason of parsing. The oversized cases below are built from it, so they
// stay oversized if it changes.
constexpr std::size_t kLimit = 64 * 1024;

// How an answer was read: its failure, or what was read of it.
struct Outcome {
  error_code error;  // clear when the answer was read whole
  int status = 0;
  // Empty when the head gave no length, which is not the same as a length of 0. The kept fields
  // below tell absent from empty in the same way.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = false;
  std::string body;
  std::optional<std::string> content_type, content_encoding, location;

  // Only for failure messages. The row "plain" gives "ok status 200 length 5 keep-alive
  // body[hello] [application/json] - -": brackets hold a field that was sent, even an empty one,
  // and a dash stands for one that was not.
  std::string Describe() const {
    std::string s = error ? "error " + error.message() : "ok";
    if (error) return s;
    s += " status " + std::to_string(status) + " length " +
         (content_length ? std::to_string(*content_length) : "-") + (chunked ? " chunked" : "") +
         (keep_alive ? " keep-alive" : " close") + " body[" + body + "]";
    for (const auto* f : {&content_type, &content_encoding, &location}) {
      s += f->has_value() ? " [" + **f + "]" : " -";
    }
    return s;
  }
  // Once either side failed, only the errors count, and they must be the same error, not just both
  // set. The other members cannot be compared then: Parsed has already filled in the status and
  // fields when a body fails, while Reference returns before it fills in anything.
  bool operator==(const Outcome& o) const {
    if (error || o.error) return error == o.error;
    return status == o.status && content_length == o.content_length && chunked == o.chunked &&
           keep_alive == o.keep_alive && body == o.body && content_type == o.content_type &&
           content_encoding == o.content_encoding && location == o.location;
  }
};

// Beast's parser, keeping what the client reads of an answer: the first of each kept field
// of the head, and the whole body.
class BeastReading : public http::basic_parser<false> {
 public:
  int status = 0;
  std::string body;
  std::optional<std::string> content_type, content_encoding, location;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    status = code;
  }
  void on_field_impl(http::field f, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    // Beast reports trailer fields through this same hook. Without the return, a Content-Type sent
    // after the last chunk would be taken for one of the head.
    if (is_header_done()) return;  // a trailer
    std::optional<std::string>* kept = f == http::field::content_type       ? &content_type
                                       : f == http::field::content_encoding ? &content_encoding
                                       : f == http::field::location         ? &location
                                                                            : nullptr;
    // The first value wins: of Content-Type a/1 and then a/2, a/1 stays. An empty first value also
    // counts as present, so a later one does not replace it. The value is copied because the view
    // is good only during the call.
    if (kept != nullptr && !kept->has_value()) *kept = std::string(value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Gets the body when it is framed by a length or by the connection's end; chunk data comes
  // through on_chunk_body_impl instead. Both return the full size to tell Beast that every byte
  // was taken.
  std::size_t on_body_impl(boost::beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Beast's reading of `raw` (the connection ends after it).
Outcome Reference(const std::string& raw, bool head_request) {
  BeastReading p;
  p.header_limit(static_cast<std::uint32_t>(kLimit));
  // Beast has a body limit of its own by default. With it, the row whose Content-Length is
  // 18446744073709551615 would fail for its size and not for being cut short.
  p.body_limit(boost::none);
  // Lets one call to put go on from the head into the body instead of returning after the head.
  p.eager(true);
  // An answer to HEAD ends with its head whatever its framing says: with Content-Length: 100 and
  // no body it is still whole.
  if (head_request) p.skip(true);
  Outcome out;
  std::size_t at = 0;
  error_code ec;
  while (!p.is_done()) {
    const std::size_t used = p.put(boost::asio::buffer(raw.data() + at, raw.size() - at), ec);
    at += used;
    // Needing more is not yet a failure. All of the text has been offered, so the error is cleared
    // and the end of the connection decides below.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    // Guards against looping for ever when put neither fails nor takes a byte.
    if (used == 0) break;
  }
  if (!ec && !p.is_done()) {
    // put_eof may be called only after the parser has seen some input, so an answer of no bytes at
    // all is given its error by hand. For the rest, put_eof completes a body that runs to the end
    // of the connection and fails one that still lacks bytes.
    if (p.got_some()) {
      p.put_eof(ec);
    } else {
      ec = http::error::partial_message;
    }
  }
  out.error = ec;
  if (ec) return out;
  out.status = p.status;
  if (p.content_length()) out.content_length = *p.content_length();
  out.chunked = p.chunked();
  // The client reuses a connection only when nothing came after the answer.
  out.keep_alive = p.keep_alive() && at == raw.size();
  out.body = p.body;
  out.content_type = p.content_type;
  out.content_encoding = p.content_encoding;
  out.location = p.location;
  return out;
}

// The parser's reading of `raw`, delivered `piece` bytes at a time as a connection would
// (0: all at once). Bytes that PutBody leaves unused are given again with the next ones.
Outcome Parsed(const std::string& raw, bool head_request, std::size_t piece = 0) {
  // One more than the size, so the first arrival takes everything and the piece is never 0, even
  // for an empty answer.
  if (piece == 0) piece = raw.size() + 1;
  AnswerParser p;
  p.Reset(head_request, kLimit);
  Outcome out;
  std::string buffer;  // what has arrived and is not used yet
  std::size_t arrived = 0;
  // Returns false once all of `raw` has been delivered, which stands for the connection's end. The
  // last piece may be shorter than the others.
  auto arrive = [&] {
    const std::size_t k = std::min(piece, raw.size() - arrived);
    buffer.append(raw, arrived, k);
    arrived += k;
    return k > 0;
  };
  error_code ec;
  std::size_t head = 0;
  for (;;) {
    // Arrival comes before the first PutHead, so PutHead never sees an empty buffer. Running out
    // here means the head was cut short, which Reference reports as partial_message too.
    if (!arrive()) {
      out.error = http::error::partial_message;
      return out;
    }
    // Nothing is erased on need_more, so each call gets the head again from its first byte, with
    // the new bytes behind it. On success the result is the head's length, and what follows in the
    // buffer is body.
    head = p.PutHead(buffer.data(), buffer.size(), ec);
    if (!ec) break;
    if (ec != http::error::need_more) {
      out.error = ec;
      return out;
    }
  }
  out.status = p.status();
  out.content_length = p.content_length();
  out.chunked = p.chunked();
  // Copies each value before the head is erased from the buffer, so the outcome does not rest on
  // views into it. The separate flag keeps "Location:" with no value as an empty text and not as
  // an absent field.
  auto kept = [](bool seen, std::string_view v) {
    return seen ? std::optional<std::string>(std::string(v)) : std::nullopt;
  };
  out.content_type = kept(p.has_content_type(), p.content_type());
  out.content_encoding = kept(p.has_content_encoding(), p.content_encoding());
  out.location = kept(p.has_location(), p.location());
  buffer.erase(0, head);
  while (!p.is_done()) {
    std::string_view got;
    const std::size_t used = buffer.empty() ? 0 : p.PutBody(buffer.data(), buffer.size(), &got, ec);
    // The count of used bytes is ignored on need_more: the buffer stays as it is and the same
    // bytes are offered again with the next piece. The empty buffer is tested first because `ec`
    // may still hold the value of an earlier call.
    if (buffer.empty() || ec == http::error::need_more) {
      if (!arrive()) {
        // No more bytes will come, so the parser decides whether the answer may end here. It may
        // for a body without framing; for 3 bytes of a promised 10 it must give an error. If it
        // accepts, the loop condition ends the reading.
        p.PutEof(ec);
        if (ec) {
          out.error = ec;
          return out;
        }
      }
      continue;
    }
    if (ec) {
      out.error = ec;
      return out;
    }
    // Body bytes must be a view of the buffer that starts at its first byte, not a copy. So a
    // chunk's size line has to be used up in a call that yields no body, before the call that
    // yields its data.
    EXPECT_TRUE(got.empty() || got.data() == buffer.data()) << "a piece from elsewhere";
    EXPECT_LE(got.size(), used);
    // Fewer body bytes than used bytes are fine, as framing may be used in the same call, but
    // never more.
    out.body.append(got);
    // Must follow the append, because `got` points into the buffer.
    buffer.erase(0, used);
  }
  // Bytes beyond the answer rule out reuse, whether they have arrived or not. With Content-Length:
  // 3 and "abcdef", "def" is left over and this is false, just as Reference finds by comparing its
  // position with the size.
  out.keep_alive = p.keep_alive() && buffer.empty() && arrived == raw.size();
  return out;
}

// The text is a std::string because some answers hold a NUL, which would end a C string.
struct Case {
  const char* name;
  std::string raw;
  bool head_request = false;
};

// Rows carry no expected result, since Reference supplies it; a new row needs only a name and a
// text. A text with a NUL inside must be built with its length. Where a hex escape is followed by
// letters such as "abcdef", the literal is split, or the escape would swallow them. The two large
// lengths are 2^64 - 1, the greatest that fits, and 2^64, the first that does not.
std::vector<Case> Table() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  return {
      {"plain", ok + "Content-Type: application/json\r\nContent-Length: 5\r\n\r\nhello"},
      {"no reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
      {"no space after the status", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {"status too short", "HTTP/1.1 20 OK\r\n\r\n"},
      {"letters in the status", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n"},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n"},
      {"not HTTP", "ICY 200 OK\r\n\r\n"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n"},
      {"control in the reason", "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n"},
      {"tab in the reason", "HTTP/1.1 200 O\tK\r\nContent-Length: 0\r\n\r\n"},
      {"obs-text in the reason", "HTTP/1.1 200 \xc3\xa9\r\nContent-Length: 0\r\n\r\n"},
      {"bare LF ends the status line", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n"},
      {"bare CR in the status line", "HTTP/1.1 200 OK\rX\nContent-Length: 0\r\n\r\n"},
      {"bare LF ends a field", ok + "Content-Length: 0\n\r\n"},
      {"bare CR in a field", ok + "Content-Type: a\rb\r\nContent-Length: 0\r\n\r\n"},
      {"bare LF inside a value", ok + "Content-Type: a\nb\r\nContent-Length: 0\r\n\r\n"},
      {"NUL in a value",
       ok + std::string("Content-Type: a\0b\r\n", 19) + "Content-Length: 0\r\n\r\n"},
      {"DEL in a value", ok + "Content-Type: a\x7f\r\nContent-Length: 0\r\n\r\n"},
      {"obs-text in a value", ok + "Content-Type: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n"},
      // Values are checked eight bytes at a time: what is wrong or right at any place in one.
      {"control deep in a value",
       ok + "X-Long: 0123456789abcdef\x1f.\r\nContent-Length: 0\r\n\r\n"},
      {"DEL deep in a value",
       ok + "X-Long: 0123456789\x7f" + "abcdefgh\r\nContent-Length: 0\r\n\r\n"},
      {"tab deep in a value", ok + "X-Long: 0123456789\tabcdefgh\r\nContent-Length: 0\r\n\r\n"},
      {"obs-text deep in a value",
       ok + "Content-Type: 0123456789\xff\x80\xfe\x81" + "abcdefgh\r\nContent-Length: 0\r\n\r\n"},
      {"NUL at a value's eighth byte", ok + std::string("X-Long: 0123456\0abc\r\n", 22) + "\r\n"},
      {"space before the colon", ok + "Content-Length : 0\r\n\r\n"},
      {"empty name", ok + ": x\r\nContent-Length: 0\r\n\r\n"},
      {"no colon", ok + "Content-Length 0\r\n\r\n"},
      {"a kept name alone on its line", ok + "Location\r\nContent-Length: 0\r\n\r\n"},
      {"a kept name with a colon only", ok + "Location:\r\nContent-Length: 0\r\n\r\n"},
      {"a kept name then junk", ok + "Content-Type x: y\r\nContent-Length: 0\r\n\r\n"},
      {"separator in a name", ok + "Content(Length): 0\r\n\r\n"},
      {"empty value", ok + "Content-Type:\r\nContent-Length: 0\r\n\r\n"},
      {"whitespace around a value",
       ok + "Content-Type: \t text/plain \t \r\nContent-Length: 0\r\n\r\n"},
      {"names in any case",
       ok + "cOnTeNt-TyPe: a/b\r\nCONTENT-ENCODING: identity\r\nlocation: /x\r\n"
            "CONTENT-LENGTH: 3\r\n\r\nabc"},
      {"first of each kept field counts",
       ok + "Content-Type: a/1\r\nContent-Type: a/2\r\nLocation: /1\r\nLocation: /2\r\n"
            "Content-Encoding: gzip\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n"},
      {"folded value",
       ok + "Content-Type: text/\r\n  plain;\r\n\tcharset=utf-8\r\nContent-Length: 0\r\n\r\n"},
      {"fold after an empty start", ok + "Location:\r\n /there\r\nContent-Length: 0\r\n\r\n"},
      {"fold of nothing", ok + "Location: /a\r\n \r\n \t\r\nContent-Length: 0\r\n\r\n"},
      {"folded Content-Length", ok + "Content-Length:\r\n 4\r\n\r\nbody"},
      {"folded long value", ok + "X-Long: " + std::string(3000, 'a') + "\r\n " +
                                std::string(3000, 'b') + "\r\nContent-Length: 0\r\n\r\n"},
      {"fold before the first field", ok + " Content-Length: 0\r\n\r\n"},
      {"fold inside a name", ok + "Content-\r\n Length: 0\r\n\r\n"},
      {"duplicate equal Content-Length", ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"duplicate differing Content-Length",
       ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"Content-Length list", ok + "Content-Length: 3, 3 ,3\r\n\r\nabc"},
      {"Content-Length list that differs", ok + "Content-Length: 3, 4\r\n\r\nabc"},
      {"Content-Length list with a hole", ok + "Content-Length: 3,,3\r\n\r\nabc"},
      {"Content-Length list ending in a comma", ok + "Content-Length: 3,\r\n\r\nabc"},
      {"Content-Length with a sign", ok + "Content-Length: +3\r\n\r\nabc"},
      {"negative Content-Length", ok + "Content-Length: -1\r\n\r\n"},
      {"empty Content-Length", ok + "Content-Length:\r\n\r\n"},
      {"Content-Length beyond 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n"},
      {"Content-Length at 64 bits", ok + "Content-Length: 18446744073709551615\r\n\r\nabc"},
      {"Content-Length with letters", ok + "Content-Length: 3a\r\n\r\nabc"},
      {"body cut short", ok + "Content-Length: 10\r\n\r\nabc"},
      {"bytes after the body", ok + "Content-Length: 3\r\n\r\nabcdef"},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"chunked in capitals", ok + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked after gzip", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked not last", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"two Transfer-Encoding fields",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked twice",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"Content-Length then chunked",
       ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked then Content-Length",
       ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunk sizes in hex, either case",
       ok + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n"},
      {"chunk size with leading zeros",
       ok + "Transfer-Encoding: chunked\r\n\r\n0003\r\nabc\r\n000\r\n\r\n"},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n"},
      {"chunk size missing", ok + "Transfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n"},
      {"chunk size beyond 64 bits",
       ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"negative chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n"},
      {"chunk size with a space before it",
       ok + "Transfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than its size",
       ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"},
      {"chunk without its CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc0\r\n\r\n"},
      {"chunk size line with a bare LF",
       ok + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n"},
      {"chunk extensions",
       ok + "Transfer-Encoding: chunked\r\n\r\n3;a=b;c ; d = \"x\\\"y\"\r\nabc\r\n0;last\r\n\r\n"},
      {"chunk extension without a name",
       ok + "Transfer-Encoding: chunked\r\n\r\n3;=b\r\nabc\r\n0\r\n\r\n"},
      {"chunk extension with junk",
       ok + "Transfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n"},
      {"trailers",
       ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"},
      {"bad trailer", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX Sum: 1\r\n\r\n"},
      {"chunked cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"chunked without the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"body to the end", ok + "Content-Type: text/plain\r\n\r\nall of it"},
      {"HEAD with a length", ok + "Content-Length: 100\r\n\r\n", true},
      {"HEAD chunked", ok + "Transfer-Encoding: chunked\r\n\r\n", true},
      {"HEAD without framing", ok + "Content-Type: a/b\r\n\r\n", true},
      {"1xx has no body", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"},
      {"304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /next?a=1\r\nContent-Length: 0\r\n\r\n"},
      {"Connection: close", ok + "Connection: close\r\nContent-Length: 2\r\n\r\nhi"},
      {"Connection list", ok + "Connection: Upgrade, CLOSE\r\nContent-Length: 2\r\n\r\nhi"},
      {"Proxy-Connection: close", ok + "Proxy-Connection: close\r\nContent-Length: 2\r\n\r\nhi"},
      {"bad Connection list", ok + "Connection: a b\r\nContent-Length: 2\r\n\r\nhi"},
      {"no head at all", ""},
      {"head cut short", ok + "Content-Length: 2\r\n"},
      {"head ends in a bare CR", ok + "Content-Length: 0\r\n\rX"},
      {"head too long",
       ok + "X-Big: " + std::string(kLimit, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
      {"status line too long", "HTTP/1.1 200 " + std::string(kLimit, 'x') + "\r\n\r\n"},
      {"many fields",
       [&ok] {
         // 300 fields come to about 17,900 bytes, well under kLimit, so the number of fields alone
         // must not make the head fail. The lambda is called on the spot, while `ok` is still
         // alive.
         std::string s = ok;
         for (int i = 0; i < 300; ++i)
           s += "X-F" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
         return s + "Content-Length: 1\r\n\r\nz";
       }()},
  };
}

// Cases where the parser is stricter than the reference on purpose, or bounds what the
// reference does not: named here, checked for the failure they must give.
bool StricterHere(const std::string& name) { return name == "head too long"; }

// Each answer is given whole to both readers. The checks are EXPECT and the trace names the row,
// so one run shows every row that differs.
TEST(AnswerParserTest, ReadsAnswersAsTheReferenceDoes) {
  for (const Case& c : Table()) {
    SCOPED_TRACE(c.name);
    const Outcome want = Reference(c.raw, c.head_request);
    const Outcome got = Parsed(c.raw, c.head_request);
    // For these rows the reference's reading is not used; the exact error is checked instead, so
    // being stricter cannot hide a failure of another kind.
    if (StricterHere(c.name)) {
      EXPECT_EQ(got.error, http::error::header_limit) << got.Describe();
      continue;
    }
    EXPECT_TRUE(got == want) << "got  " << got.Describe() << "\nwant " << want.Describe();
  }
}

// A head and body arriving in pieces of any size read the same as when they came whole.
TEST(AnswerParserTest, PiecesOfAnySizeReadAsTheWhole) {
  for (const Case& c : Table()) {
    // Each answer is read once for every piece size, so the work grows with the square of its
    // length.
    if (c.raw.size() > 2000) continue;  // the long ones at a few sizes below
    const Outcome whole = Parsed(c.raw, c.head_request);
    // A piece as long as the answer would be the whole again, so the sizes stop one short of it.
    // Size 1 puts a break between every two bytes, inside each CRLF and each chunk size too.
    for (std::size_t piece = 1; piece < c.raw.size(); ++piece) {
      const Outcome got = Parsed(c.raw, c.head_request, piece);
      ASSERT_TRUE(got == whole) << c.name << " in pieces of " << piece << "\ngot  "
                                << got.Describe() << "\nwant " << whole.Describe();
    }
  }
  for (const Case& c : Table()) {
    const Outcome whole = Parsed(c.raw, c.head_request);
    // Runs over the short rows again as well, for which the larger sizes amount to one delivery.
    // At 7 bytes a head of kLimit bytes takes 9363 arrivals, with PutHead called on each.
    for (std::size_t piece : {7, 512, 4096}) {
      EXPECT_TRUE(Parsed(c.raw, c.head_request, piece) == whole) << c.name << " " << piece;
    }
  }
}

// Every head longer than the limit fails, whatever its shape and however it arrives; the
// reference reads some of them only because it bounds each unfinished line, not the head.
TEST(AnswerParserTest, HeadsBeyondTheLimitFail) {
  // No single line here is long: 8190 short fields bring the text to 65537 bytes, and only their
  // sum passes the limit. The closing blank line makes the head complete, so it fails for its
  // length and not for being cut short.
  const std::string many_short = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    while (s.size() <= kLimit) s += "X-A: b\r\n";
    return s + "\r\n";
  }();
  // This head is only 4129 bytes, far below kLimit, yet the same error is expected: here it is the
  // folded value that is long, one character and a fold of 4096 more.
  const std::string folded =
      "HTTP/1.1 200 OK\r\nX-Fold: a\r\n " + std::string(4096, 'b') + "\r\n\r\n";
  for (const std::string& raw : {many_short, folded}) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
      EXPECT_EQ(Parsed(raw, false, piece).error, http::error::header_limit) << raw.size();
    }
  }
  // Up to the limit is fine.
  std::string fits = "HTTP/1.1 200 OK\r\nX-A: ";
  // The 4 leaves room for the closing CRLF CRLF. The text before it has 22 bytes, so 65510 letters
  // make exactly 65536. With no framing and no body, the answer is then completed by the
  // connection's end.
  fits += std::string(kLimit - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kLimit);
  EXPECT_FALSE(Parsed(fits, false).error) << Parsed(fits, false).Describe();
}

// A chunk line or a trailer section that never ends fails once it is longer than a head may
// be, instead of being waited for.
TEST(AnswerParserTest, EndlessChunkLinesAndTrailersFail) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The extension after "3;" never reaches a CRLF. The exact error matters: bad_chunk says that
  // the line was refused, where a wait for more bytes would not.
  const std::string endless_line = head + "3;" + std::string(kLimit + 10, 'a');
  // Every trailer line is short and complete, so only a bound on the section as a whole can stop
  // it. The text runs to twice the limit, leaving room to fail before the bytes run out.
  const std::string endless_trailers = [&] {
    std::string s = head + "0\r\n";
    while (s.size() < 2 * kLimit) s += "X-T: 1\r\n";
    return s;
  }();
  EXPECT_EQ(Parsed(endless_line, false, 4096).error, http::error::bad_chunk);
  EXPECT_EQ(Parsed(endless_trailers, false, 4096).error, http::error::header_limit);
}

// Random damage to well-formed answers: the parser accepts, rejects and reads them as the
// reference does.
TEST(AnswerParserTest, DamagedAnswersReadAsTheReferenceReadsThem) {
  // Between them the seeds cover a body by length, chunks with an extension and a trailer,
  // HTTP/1.0 with a folded value and a length list, and a status without a body, so the damage
  // reaches each of these paths.
  const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
      "Connection: keep-alive\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n",
      "HTTP/1.0 302 Found\r\nLocation: /a\r\n b\r\nContent-Length: 2, 2\r\n\r\nhi",
      "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
  };
  // Bytes that mean something to a parser: line ends, blanks, separators, quote and backslash,
  // digits, letters, and bytes outside printable ASCII. The length is given so that the NUL at the
  // end is part of the set.
  const std::string alphabet("\r\n \t:,;=\"\\0aZ-9\x7f\x80\0", 18);
  // The seed is fixed and the standard defines this generator's output, so each run makes the same
  // answers and a failure can be repeated. Adding or moving a draw changes every answer after it.
  std::mt19937 rng(20270103);
  int accepted = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string raw = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % raw.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          raw[at] = c;
          break;
        case 1:
          // Inserts before an existing byte, so the text never grows past its last byte by this
          // edit.
          raw.insert(raw.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          raw.erase(at, 1);
          break;
      }
      // The next edit takes a remainder by raw.size(), which must not be 0.
      if (raw.empty()) raw = "H";
    }
    const Outcome want = Reference(raw, false);
    // Pieces of 1 to 16 bytes, never 0, which would mean all at once. The reference still gets the
    // text whole, so this checks damage and splitting together.
    const Outcome got = Parsed(raw, false, 1 + rng() % 16);
    if (!got.error) ++accepted;
    // The reference waits on inside a quoted chunk extension that a CR has broken, to fail
    // at the connection's end; the parser fails at the CR.
    if (want.error == http::error::partial_message && got.error) continue;
    // Stops at the first difference. PrintToString escapes control bytes, so the printed answer
    // can be copied into Table as a new row.
    ASSERT_TRUE(got == want) << "answer: " << ::testing::PrintToString(raw) << "\ngot  "
                             << got.Describe() << "\nwant " << want.Describe();
  }
  EXPECT_GT(accepted, 1000);  // the damage leaves enough answers readable to compare them
}

}  // namespace
}  // namespace platform
