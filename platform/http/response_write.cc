#include "platform/http/response_write.h"

#include <charconv>

namespace platform {

namespace http = boost::beast::http;

namespace {

// "HTTP/x.y <code> <reason>\r\n": the reason set, else the code's standard phrase.
void AppendStatusLine(const HttpResponse& res, unsigned version, std::string* out) {
  const unsigned code = res.result_int();
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + code / 100 % 10);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  out->append(line, sizeof line - 1);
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
  AppendStatusLine(res, version, out);
  for (const auto& field : res) {
    if (field.name() != http::field::content_length) {
      AppendField(field.name_string(), field.value(), out);
    }
  }
  // What keep_alive() would set on a head without a Connection field: HTTP/1.1 stays open
  // unless told, HTTP/1.0 closes unless told.
  if (version >= 11 && !keep_alive) AppendField("Connection", "close", out);
  if (version < 11 && keep_alive) AppendField("Connection", "keep-alive", out);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, content_length);
  AppendField("Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)), out);
  out->append("\r\n");
}

ResponsePieces Unwritten(const ResponsePieces& pieces, std::size_t written) {
  const std::size_t head = pieces[0].size();
  // A buffer advanced past its end is empty.
  return {pieces[0] + written, pieces[1] + (written > head ? written - head : 0)};
}

}  // namespace platform
