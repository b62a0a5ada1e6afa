/*
 * Resolves string literals to their bytes and leaves the writing of quoted text to the platform
 * quoter. Reading has a shortcut for plain ASCII, then a loop that decodes one escape or copies
 * one UTF-8 character per turn; backquoted text skips the escape step. On failure *value may hold
 * the part decoded so far.
 */
#include "querylang/quote.h"

#include <algorithm>
#include <cstdint>

#include "platform/text/hex.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace querylang {
namespace {

// Reads `n` hexadecimal digits of `s` at *i; false when there are fewer.
bool ReadHex(std::string_view s, size_t* i, int n, uint32_t* v) {
  *v = 0;
  // On failure *i stays at the offending place, so the caller has to give up. Eight digits are the
  // most *v can hold.
  for (int k = 0; k < n; ++k, ++*i) {
    if (*i >= s.size()) return false;
    const int d = platform::HexValue(s[*i]);
    if (d < 0) return false;
    *v = *v * 16 + d;
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string_view value, std::string* out) {
  platform::AppendQuoted(value, out, {.escape_replacement_char = true});
}

bool Unquote(std::string_view literal, std::string* value, std::string* error) {
  value->clear();
  // The size test comes first because front() and back() need a nonempty view. It also rejects a
  // lone quote, which would count as both ends.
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
  // No escape yields more bytes than it occupies in the literal, so this is room enough.
  value->reserve(body.size());

  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '\\' && quote != '`') {
      // Happens when the backslash precedes the closing quote, as in "abc\".
      if (++i >= body.size()) {
        *error = "unterminated escape in string literal";
        return false;
      }
      // i now stands past the escape letter, where the digits of a numeric escape begin.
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
          // Exactly three octal digits are needed: \101 goes 1, 8, 65, the letter A. Three digits
          // can reach 511, hence the range check; \400 is 256 and fails.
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
          platform::AppendRune(v, value);
          continue;
        default:
          // Only the literal's own quote can be escaped: \' is unknown within double quotes.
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
    const platform::DecodedRune d = platform::DecodeRune(body.substr(i));
    if (d.rune == platform::kRuneError) {  // invalid, or U+FFFD itself
      *error = "invalid UTF-8 in string literal";
      return false;
    }
    value->append(body.substr(i, d.width));
    i += d.width;
  }
  return true;
}

}  // namespace querylang
