/*
 * Turns a response into the bytes of its head and works out what is left to send after a partial
 * write. FramedByServer chooses between two paths: when it holds, AppendFramedHead adds the
 * connection and length lines itself; otherwise the fields must already carry the framing, and
 * AppendHead copies them as stored. Both append to the caller's string, keeping what it already
 * holds, and neither changes the response.
 */
#include "platform/http/response_write.h"

#include <charconv>
#include <cstring>

namespace platform {

namespace http = boost::beast::http;

namespace {

// "HTTP/x.y <code> ", written at `p`; returns its end.
constexpr size_t kStatusPrefix = sizeof "HTTP/1.1 200 " - 1;
// Overwrites the digits of a fixed template, so the length is the same for any input: version 11
// and code 404 give "HTTP/1.1 404 ". Only the last three digits of the code are kept.
char* PutStatusPrefix(unsigned code, unsigned version, char* p) {
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + code / 100 % 10);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  std::memcpy(p, line, kStatusPrefix);
  return p + kStatusPrefix;
}

// "HTTP/x.y <code> <reason>\r\n": the reason set, else the code's standard phrase.
void AppendStatusLine(const HttpResponse& res, unsigned version, std::string* out) {
  char prefix[kStatusPrefix];
  PutStatusPrefix(res.result_int(), version, prefix);
  out->append(prefix, kStatusPrefix);
  out->append(res.reason()).append("\r\n");
}

void AppendField(std::string_view name, std::string_view value, std::string* out) {
  out->append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void AppendHead(const HttpResponse& res, std::string* out) {
  AppendStatusLine(res, res.version(), out);
  for (const auto& field : res) AppendField(field.name_string(), field.value(), out);
  out->append("\r\n");
}

bool FramedByServer(const HttpResponse& res) {
  for (const auto& field : res) {
    if (field.name() == http::field::connection || field.name() == http::field::transfer_encoding) {
      return false;
    }
  }
  return true;
}

void AppendFramedHead(const HttpResponse& res, unsigned version, bool keep_alive,
                      uint64_t content_length, std::string* out) {
  // What keep_alive() would set on a head without a Connection field: HTTP/1.1 stays open
  // unless told, HTTP/1.0 closes unless told.
  std::string_view connection;
  if (version >= 11 && !keep_alive) connection = "Connection: close\r\n";
  if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n";
  // 16 bytes of name, at most 20 digits for a 64-bit length and 4 bytes of line ends make 40, so
  // to_chars can't run out of room.
  char length[48] = "Content-Length: ";
  constexpr size_t kLengthName = sizeof "Content-Length: " - 1;
  char* const digits_end =
      std::to_chars(length + kLengthName, length + sizeof length - 4, content_length).ptr;
  // The first line end closes Content-Length, the second is the empty line that ends the head.
  std::memcpy(digits_end, "\r\n\r\n", 4);
  const std::string_view length_and_end(length, static_cast<size_t>(digits_end + 4 - length));

  // The size first, then one resize and plain copies: no growth check per piece.
  const std::string_view reason = res.reason();
  // This sum must match the puts below byte for byte, since they copy unchecked. The 2 is the line
  // end after the reason; the 4 per field is ": " plus its line end.
  size_t size = kStatusPrefix + reason.size() + 2 + connection.size() + length_and_end.size();
  for (const auto& field : res) {
    if (field.name() != http::field::content_length) {
      size += field.name_string().size() + field.value().size() + 4;
    }
  }
  const size_t start = out->size();
  out->resize(start + size);
  // Taken after the resize, which may move the string's storage.
  char* p = out->data() + start;
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  p = PutStatusPrefix(res.result_int(), version, p);
  put(reason);
  put("\r\n");
  for (const auto& field : res) {
    // Must skip exactly what the sizing loop skipped.
    if (field.name() == http::field::content_length) continue;
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put(connection);
  put(length_and_end);
}

// With a head of 100 bytes, a body of 50 and 120 written, the head comes back empty and the body
// loses its first 20. The result still points into the original storage, which must outlive it.
ResponsePieces Unwritten(const ResponsePieces& pieces, std::size_t written) {
  const std::size_t head = pieces[0].size();
  // A buffer advanced past its end is empty.
  return {pieces[0] + written, pieces[1] + (written > head ? written - head : 0)};
}

}  // namespace platform
