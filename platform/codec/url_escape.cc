// Escaping rules shared by the query codec and the URL parser.

#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/url.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/percent.h"
#include "platform/text/quote.h"

namespace platform {

// The sets of bytes that pass are platform/text/percent.h's; UrlPart names them.

bool ShouldEscape(unsigned char c, UrlPart part) { return ShouldPercentEncode(c, part); }

namespace {

PercentOptions OptionsFor(UrlPart part) {
  PercentOptions options;
  options.plus_for_blank = part == UrlPart::kQueryComponent;
  return options;
}

}  // namespace

size_t EscapedSize(std::string_view s, UrlPart part) {
  return PercentEncodedSize(s, part, OptionsFor(part));
}

void AppendEscaped(std::string* out, std::string_view s, UrlPart part) {
  AppendPercentEncoded(s, part, out, OptionsFor(part));
}

std::string Escape(std::string_view s, UrlPart part) {
  std::string out;
  out.reserve(EscapedSize(s, part));
  AppendEscaped(&out, s, part);
  return out;
}

Result<std::string> Unescape(std::string_view s, UrlPart part) {
  const bool host_like = part == UrlPart::kHost || part == UrlPart::kZone;
  if (!host_like) {
    // Outside hosts only the escapes can be wrong: decoded in one pass, which stops at the
    // first malformed one.
    std::string out;
    const size_t bad = AppendPercentDecoded(s, part == UrlPart::kQueryComponent, &out);
    if (bad != std::string_view::npos) {
      return Fail("invalid URL escape " + Quote(s.substr(bad, 3)));
    }
    return out;
  }
  // A host's bytes are checked too. Everything is validated before writing, so a failure
  // leaves no half-decoded text behind.
  size_t escapes = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      const int value = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
      // A host may only hold escapes of UTF-8 sequences (RFC 6874 keeps "%25" for the zone).
      if (part == UrlPart::kHost && HexValue(s[i + 1]) < 8 && esc != "%25") {
        return Fail("invalid URL escape " + Quote(esc));
      }
      if (part == UrlPart::kZone && esc != "%25" && value != ' ' &&
          ShouldEscape(static_cast<unsigned char>(value), UrlPart::kHost)) {
        return Fail("invalid URL escape " + Quote(esc));
      }
      ++escapes;
      i += 3;
    } else {
      if (c < 0x80 && ShouldEscape(c, part)) {
        return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (escapes == 0) return std::string(s);
  // Every escape is well formed by now: the one decoder reads them.
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  AppendPercentDecoded(s, /*plus_as_blank=*/false, &out);
  return out;
}

}  // namespace platform
