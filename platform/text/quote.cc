/*
 * Writes text between double quotes in one pass. Each turn of the loop copies a run of plain
 * ASCII, then decodes the one character that stopped the run and writes it raw or escaped. Both
 * steps cut what they used from the front of the view, which is what ends the loop.
 */
#include "platform/text/quote.h"

#include "platform/text/hex.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace platform {

void AppendQuoted(std::string_view s, std::string* out, QuoteOptions options) {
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
    if (s.empty()) break;

    const DecodedRune d = DecodeRune(s);
    if (!d.valid()) {
      out->append("\\x");
      // Only one byte is consumed, so decoding resumes right after it: the byte E2 followed by A
      // gives \xe2 and then a plain A.
      AppendHex(static_cast<unsigned char>(s[0]), 2, out);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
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
        } else if (IsPrintable(r) && !(r == kRuneError && options.escape_replacement_char)) {
          // Copies the source bytes of the character, so nothing has to be encoded again.
          out->append(s.substr(0, d.width));
        } else if (r < 0x10000) {
          out->append("\\u");
          AppendHex(r, 4, out);
        } else {
          out->append("\\U");
          AppendHex(r, 8, out);
        }
    }
    s.remove_prefix(d.width);
  }
  out->push_back('"');
}

std::string Quote(std::string_view s, QuoteOptions options) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuoted(s, &out, options);
  return out;
}

}  // namespace platform
