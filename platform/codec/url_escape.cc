// Escaping rules shared by the query codec and the URL parser.

#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/url.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/quote.h"

namespace platform {

// The reserved characters follow RFC 3986; hosts additionally let through what registered
// names and IP literals may hold.
namespace {

// The rules, applied once per byte and part when the table below is made.
constexpr bool EscapeRule(unsigned char c, UrlPart part) {
  if (IsAsciiAlnum(static_cast<char>(c))) return false;
  const auto in = [c](std::string_view set) { return set.find(static_cast<char>(c)) != set.npos; };
  if ((part == UrlPart::kHost || part == UrlPart::kZone) && in("!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (in("-_.~")) return false;
  if (in("$&+,/:;=?@")) {
    switch (part) {
      case UrlPart::kPath:
        return c == '?';
      case UrlPart::kPathSegment:
        return in("/;,?");
      case UrlPart::kUserPassword:
        return in("@/?:");
      case UrlPart::kQueryComponent:
        return true;
      case UrlPart::kFragment:
        return false;
      case UrlPart::kHost:
      case UrlPart::kZone:
        return true;
    }
  }
  return !(part == UrlPart::kFragment && in("!()*"));
}

constexpr int kParts = static_cast<int>(UrlPart::kFragment) + 1;

struct EscapeTable {
  bool escape[kParts][256];
};

constexpr EscapeTable MakeEscapeTable() {
  EscapeTable t{};
  for (int p = 0; p < kParts; ++p) {
    for (int c = 0; c < 256; ++c) {
      t.escape[p][c] = EscapeRule(static_cast<unsigned char>(c), static_cast<UrlPart>(p));
    }
  }
  return t;
}

// Escaping sits on every forwarded query: a lookup per byte, not a search of the rules.
constexpr EscapeTable kEscapeTable = MakeEscapeTable();

const bool* EscapesOf(UrlPart part) { return kEscapeTable.escape[static_cast<int>(part)]; }

}  // namespace

bool ShouldEscape(unsigned char c, UrlPart part) { return EscapesOf(part)[c]; }

size_t EscapedSize(std::string_view s, UrlPart part) {
  const bool* escape = EscapesOf(part);
  const bool plus_for_blank = part == UrlPart::kQueryComponent;
  size_t n = s.size();
  for (unsigned char c : s) {
    if (escape[c] && !(c == ' ' && plus_for_blank)) n += 2;
  }
  return n;
}

void AppendEscaped(std::string* out, std::string_view s, UrlPart part) {
  const bool* escape = EscapesOf(part);
  const bool plus_for_blank = part == UrlPart::kQueryComponent;
  size_t i = 0;
  while (i < s.size()) {
    // The run of bytes that stay as they are goes out in one piece.
    size_t j = i;
    while (j < s.size() && !escape[static_cast<unsigned char>(s[j])]) ++j;
    out->append(s.data() + i, j - i);
    if (j == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == ' ' && plus_for_blank) {
      out->push_back('+');
    } else {
      const char escaped[3] = {'%', kUpperHexDigits[c >> 4], kUpperHexDigits[c & 15]};
      out->append(escaped, sizeof escaped);
    }
    i = j + 1;
  }
}

std::string Escape(std::string_view s, UrlPart part) {
  std::string out;
  out.reserve(EscapedSize(s, part));
  AppendEscaped(&out, s, part);
  return out;
}

Result<std::string> Unescape(std::string_view s, UrlPart part) {
  const bool host_like = part == UrlPart::kHost || part == UrlPart::kZone;
  // Validate everything before writing, so a failure leaves no half-decoded text behind.
  size_t escapes = 0;
  for (size_t i = 0; i < s.size();) {
    if (!host_like) {
      // Only escapes need checking outside hosts: jump from one to the next.
      i = s.find('%', i);
      if (i == std::string_view::npos) break;
    }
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
      if (host_like && c < 0x80 && ShouldEscape(c, part)) {
        return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (escapes == 0 && (part != UrlPart::kQueryComponent || s.find('+') == s.npos)) {
    return std::string(s);
  }
  std::string out(s.size() - 2 * escapes, '\0');
  char* w = out.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      *w++ = static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      *w++ = c == '+' && part == UrlPart::kQueryComponent ? ' ' : c;
    }
  }
  return out;
}

}  // namespace platform
