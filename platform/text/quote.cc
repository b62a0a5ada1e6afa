/*
 * Turns text into a double-quoted literal in one pass that consumes its view from the front. Runs
 * of plain ASCII are appended whole; whatever stops a run is decoded as one rune, tried against
 * the short escapes, then put through the rules of the chosen style. Both styles share this loop.
 */
#include "platform/text/quote.h"

#include "platform/text/hex.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace platform {

namespace {

// The two-character escape of `r` in `style`, or null when it has none.
const char* ShortEscape(char32_t r, QuoteStyle style) {
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (style != QuoteStyle::kGo) return nullptr;
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Appends \uhhhh, or \Uhhhhhhhh above U+FFFF.
void AppendUnicodeEscape(char32_t r, std::string* out) {
  if (r < 0x10000) {
    out->append("\\u");
    AppendHex(r, 4, out);
  } else {
    out->append("\\U");
    AppendHex(r, 8, out);
  }
}

}  // namespace

void AppendQuoted(std::string_view s, std::string* out, QuoteOptions options) {
  const bool go = options.style == QuoteStyle::kGo;
  out->push_back('"');
  while (!s.empty()) {
    // Runs of plain printable ASCII are copied at once.
    size_t run = 0;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out->append(s.substr(0, run));
    s.remove_prefix(run);
    // The run may have used up the text. An empty view would decode as invalid, and s[0] below
    // would read past its end.
    if (s.empty()) break;

    const DecodedRune d = DecodeRune(s);
    if (!d.valid()) {
      if (go) {
        out->append("\\x");
        AppendHex(static_cast<unsigned char>(s[0]), 2, out);
      } else {
        AppendUnicodeEscape(kRuneError, out);
      }
      // Steps over one byte only, so the next is decoded afresh: byte 0xE2 followed by "A" gives
      // \xe2A in Go style.
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (const char* short_escape = ShortEscape(r, options.style)) {
      out->append(short_escape);
    } else if (!go) {
      if (IsTerminalControl(r) || r == kRuneError) {
        AppendUnicodeEscape(r, out);
      } else {
        out->append(s.substr(0, d.width));
      }
    } else if (r < 0x20 || r == 0x7F) {
      // Only controls without a short escape get here, such as U+0001, written \x01.
      out->append("\\x");
      AppendHex(r, 2, out);
    } else if (IsPrintable(r) && !(r == kRuneError && options.escape_replacement_char)) {
      out->append(s.substr(0, d.width));
    } else {
      AppendUnicodeEscape(r, out);
    }
    s.remove_prefix(d.width);
  }
  out->push_back('"');
}

std::string Quote(std::string_view s, QuoteOptions options) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(s, &out, options);
  return out;
}

}  // namespace platform
