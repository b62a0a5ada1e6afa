#include "querylang/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace querylang {
namespace {

struct Range {
  uint32_t lo, hi;
};

constexpr Range kNonPrintable[] = {
#include "platform/text/nonprintable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(uint32_t v, int digits, std::string* out) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 15]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Reads `n` hexadecimal digits of `s` at *i; false when there are fewer.
bool ReadHex(std::string_view s, size_t* i, int n, uint32_t* v) {
  *v = 0;
  for (int k = 0; k < n; ++k, ++*i) {
    if (*i >= s.size()) return false;
    int d = HexValue(s[*i]);
    if (d < 0) return false;
    *v = *v * 16 + d;
  }
  return true;
}

}  // namespace

int DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  int len;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < static_cast<size_t>(len)) return 0;
  for (int k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), rune,
                             [](char32_t r, const Range& range) { return r < range.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return rune > it->hi;
}

void AppendQuoted(std::string_view value, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    // Runs of plain ASCII are copied at once.
    size_t j = i;
    while (j < value.size()) {
      unsigned char c = value[j];
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    out->append(value.data() + i, j - i);
    i = j;
    if (i == value.size()) break;

    char32_t r;
    int len = DecodeRune(value, i, &r);
    if (len == 0) {
      out->append("\\x");
      AppendHex(static_cast<uint8_t>(value[i]), 2, out);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\a':
        out->append("\\a");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\v':
        out->append("\\v");
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out->append("\\x");
          AppendHex(r, 2, out);
        } else if (r != 0xFFFD && IsPrintable(r)) {
          out->append(value.data() + i, len);
        } else if (r < 0x10000) {
          out->append("\\u");
          AppendHex(r, 4, out);
        } else {
          out->append("\\U");
          AppendHex(r, 8, out);
        }
    }
    i += len;
  }
  out->push_back('"');
}

bool Unquote(std::string_view literal, std::string* value, std::string* error) {
  value->clear();
  if (literal.size() < 2 || literal.front() != literal.back()) {
    *error = "unterminated string literal";
    return false;
  }
  const char quote = literal.front();
  std::string_view body = literal.substr(1, literal.size() - 2);
  // Most literals are plain ASCII without escapes: take them as they are.
  if (std::all_of(body.begin(), body.end(),
                  [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) {
    value->assign(body);
    return true;
  }
  value->reserve(body.size());

  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '\\' && quote != '`') {
      if (++i >= body.size()) {
        *error = "unterminated escape in string literal";
        return false;
      }
      char e = body[i++];
      uint32_t v = 0;
      switch (e) {
        case 'a':
          value->push_back('\a');
          continue;
        case 'b':
          value->push_back('\b');
          continue;
        case 'f':
          value->push_back('\f');
          continue;
        case 'n':
          value->push_back('\n');
          continue;
        case 'r':
          value->push_back('\r');
          continue;
        case 't':
          value->push_back('\t');
          continue;
        case 'v':
          value->push_back('\v');
          continue;
        case '\\':
          value->push_back('\\');
          continue;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          v = e - '0';
          for (int k = 0; k < 2; ++k, ++i) {
            if (i >= body.size() || body[i] < '0' || body[i] > '7') {
              *error = "invalid octal escape in string literal";
              return false;
            }
            v = v * 8 + (body[i] - '0');
          }
          if (v > 0377) {
            *error = "octal escape out of range in string literal";
            return false;
          }
          value->push_back(static_cast<char>(v));
          continue;
        }
        case 'x':
          if (!ReadHex(body, &i, 2, &v)) {
            *error = "invalid \\x escape in string literal";
            return false;
          }
          value->push_back(static_cast<char>(v));
          continue;
        case 'u':
        case 'U':
          if (!ReadHex(body, &i, e == 'u' ? 4 : 8, &v) || v > 0x10FFFF ||
              (v >= 0xD800 && v <= 0xDFFF)) {
            *error = "invalid unicode escape in string literal";
            return false;
          }
          AppendUtf8(v, value);
          continue;
        default:
          if (e == quote) {
            value->push_back(e);
            continue;
          }
          *error = "unknown escape sequence in string literal";
          return false;
      }
    }
    if (c == '\n' && quote != '`') {
      *error = "line feed in string literal";
      return false;
    }
    char32_t r;
    int len = DecodeRune(body, i, &r);
    if (len == 0 || r == 0xFFFD) {
      *error = "invalid UTF-8 in string literal";
      return false;
    }
    value->append(body.data() + i, len);
    i += len;
  }
  return true;
}

}  // namespace querylang
