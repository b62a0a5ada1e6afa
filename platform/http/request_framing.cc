#include "platform/http/request_framing.h"

#include "platform/text/ascii.h"

namespace platform {

namespace {

constexpr std::string_view kTransferEncoding = "transfer-encoding";
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kChunked = "chunked";

// Calls f(line) for each line of `block` after the request line, without its
// line end, up to the blank line. Stops early when f returns false.
template <typename F>
void ForEachFieldLine(std::string_view block, F f) {
  size_t pos = block.find('\n');
  while (pos != std::string_view::npos && pos + 1 < block.size()) {
    const size_t start = pos + 1;
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (!f(line, start, end)) return;
    pos = end;
  }
}

// The field name of `line` (before its colon), or "" when it has none.
std::string_view NameOf(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

std::string_view ValueOf(std::string_view line) {
  return TrimBlanks(line.substr(line.find(':') + 1));
}

// The version of the request line, as "HTTP/x.y", or "" when it has none.
std::string_view VersionOf(std::string_view block) {
  std::string_view first = block.substr(0, block.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const size_t space = first.rfind(' ');
  return space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
}

}  // namespace

RequestFraming FramingOf(std::string_view block) {
  bool has_te = false;
  bool has_length = false;
  size_t codings = 0;
  bool only_chunked = true;
  ForEachFieldLine(block, [&](std::string_view line, size_t, size_t) {
    const std::string_view name = NameOf(line);
    if (EqualsIgnoreAsciiCase(name, kContentLength)) has_length = true;
    if (!EqualsIgnoreAsciiCase(name, kTransferEncoding)) return true;
    has_te = true;
    std::string_view rest = ValueOf(line);
    // A list of codings; empty elements do not count (RFC 9110 §5.6.1).
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view coding = TrimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      if (!EqualsIgnoreAsciiCase(coding, kChunked)) only_chunked = false;
    }
    return true;
  });
  if (!has_te) return RequestFraming::kAsSent;
  // Only HTTP/1.1 knows transfer codings; "HTTP/1.1" is the one later
  // version the parser takes.
  if (!EqualsIgnoreAsciiCase(VersionOf(block), "HTTP/1.1")) return RequestFraming::kRefused;
  if (codings != 1 || !only_chunked) return RequestFraming::kRefused;
  return has_length ? RequestFraming::kChunkedOverLength : RequestFraming::kChunked;
}

std::string WithoutContentLength(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t copied = 0;
  ForEachFieldLine(block, [&](std::string_view line, size_t start, size_t end) {
    if (EqualsIgnoreAsciiCase(NameOf(line), kContentLength)) {
      out.append(block.substr(copied, start - copied));
      copied = end + 1;  // past the line's '\n'
    }
    return true;
  });
  out.append(block.substr(copied));
  return out;
}

}  // namespace platform
