// Quoting text between double quotes: one escape rule, in two styles.
//
// The one quoter of the code base. Error messages (URL, option and number
// readers) and the PromQL printer both quote with it in the Go style, so a value
// reads the same wherever it is shown, and what the PromQL printer writes reads
// back through the query language's string-literal rules, which are Go's. The
// log writes its values in the log style.
//
// Go style (strconv.Quote): the output is `"` + the text + `"`, where, character
// by character:
//   `"` and `\`                     -> \" and \\ ;
//   BEL BS FF LF CR TAB VT          -> \a \b \f \n \r \t \v ;
//   other controls below U+0020, DEL -> \xhh ;
//   each byte that is not part of valid UTF-8 (see utf8.h) -> \xhh ;
//   printable characters (see printable.h), UTF-8 included -> themselves ;
//   any other character            -> \uhhhh, or \Uhhhhhhhh above U+FFFF.
// Hex digits are lower case. A valid U+FFFD prints as itself unless
// QuoteOptions::escape_replacement_char asks for \ufffd.
//
// Log style: what a terminal or a log reader could take as control is escaped,
// everything else is itself:
//   `"` and `\`                     -> \" and \\ ;
//   LF CR TAB                       -> \n \r \t ;
//   any other character for which IsTerminalControl (printable.h) holds: the
//   rest of C0, DEL, C1, U+2028, U+2029 and the bidirectional controls
//                                   -> \u00hh or \uhhhh (\u007f, \u0085, \u2028) ;
//   each byte that is not part of valid UTF-8, and U+FFFD itself -> \ufffd .
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_QUOTE_H_
#define SCOPEGATE_PLATFORM_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace platform {

enum class QuoteStyle { kGo, kLog };

struct QuoteOptions {
  QuoteStyle style = QuoteStyle::kGo;
  // Write a valid U+FFFD as \ufffd. A reader that refuses U+FFFD in quoted text
  // (the PromQL lexer does, as it cannot tell it from a decoding error) then
  // still reads back every quoted value. (Go style; the log style always does.)
  bool escape_replacement_char = false;
};

// Appends `s` quoted (see above) to *out.
// REQUIRES: out != nullptr.
void AppendQuoted(std::string_view s, std::string* out, QuoteOptions options = {});

// `s` quoted (see above).
std::string Quote(std::string_view s, QuoteOptions options = {});

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_QUOTE_H_
