// Escaping rules shared by the query codec and the URL parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/url.h"

namespace platform {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

// The reserved characters follow RFC 3986; hosts additionally let through what registered
// names and IP literals may hold.
bool ShouldEscape(unsigned char c, UrlPart part) {
  if (IsAlnum(c)) return false;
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

std::string Escape(std::string_view s, UrlPart part) {
  size_t extra = 0;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part) && !(c == ' ' && part == UrlPart::kQueryComponent)) extra += 2;
  }
  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (!ShouldEscape(c, part)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && part == UrlPart::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

bool Unescape(std::string_view s, UrlPart part, std::string* out, std::string* error) {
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
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        SetError(error, "invalid URL escape " + QuoteForMessage(s.substr(i, 3)));
        return false;
      }
      const std::string_view esc = s.substr(i, 3);
      const int value = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
      // A host may only hold escapes of UTF-8 sequences (RFC 6874 keeps "%25" for the zone).
      if (part == UrlPart::kHost && HexValue(s[i + 1]) < 8 && esc != "%25") {
        SetError(error, "invalid URL escape " + QuoteForMessage(esc));
        return false;
      }
      if (part == UrlPart::kZone && esc != "%25" && value != ' ' &&
          ShouldEscape(static_cast<unsigned char>(value), UrlPart::kHost)) {
        SetError(error, "invalid URL escape " + QuoteForMessage(esc));
        return false;
      }
      ++escapes;
      i += 3;
    } else {
      if (host_like && c < 0x80 && ShouldEscape(c, part)) {
        SetError(error, "invalid character " + QuoteForMessage(s.substr(i, 1)) + " in host name");
        return false;
      }
      ++i;
    }
  }
  if (escapes == 0 && (part != UrlPart::kQueryComponent || s.find('+') == s.npos)) {
    out->assign(s);
    return true;
  }
  out->resize(s.size() - 2 * escapes);
  char* w = out->data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      *w++ = static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      *w++ = c == '+' && part == UrlPart::kQueryComponent ? ' ' : c;
    }
  }
  return true;
}

namespace {

// Decodes one UTF-8 sequence at the front of `s`; returns its length, or 0 when it is not a
// valid, shortest-form encoding of a scalar value.
size_t DecodeUtf8(std::string_view s, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = r << 6 | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Characters that print nothing visible: C1 controls, format characters and the separators
// other than the plain blank. Close enough for error messages; unassigned code points print.
bool IsNonPrinting(uint32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF;
}

void AppendHex(std::string* out, uint32_t value, int digits) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHex[(value >> shift) & 15]);
  }
}

}  // namespace

std::string QuoteForMessage(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(s, &rune);
    if (len == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += "\\x";
          AppendHex(&out, rune, 2);
        } else if (IsNonPrinting(rune)) {
          out += rune > 0xFFFF ? "\\U" : "\\u";
          AppendHex(&out, rune, rune > 0xFFFF ? 8 : 4);
        } else {
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
