// Quoting text between double quotes, with Go's strconv.Quote rules.
//
// The one quoter of the code base. Error messages (URL, option and number
// readers) and the PromQL printer both quote with it, so a value reads the
// same wherever it is shown, and what the PromQL printer writes reads back
// through the query language's string-literal rules, which are Go's.
//
// The output is `"` + the text + `"`, where, character by character:
//   `"` and `\`                     -> \" and \\ ;
//   BEL BS FF LF CR TAB VT          -> \a \b \f \n \r \t \v ;
//   other controls below U+0020, DEL -> \xhh ;
//   each byte that is not part of valid UTF-8 (see utf8.h) -> \xhh ;
//   printable characters (see printable.h), UTF-8 included -> themselves ;
//   any other character            -> \uhhhh, or \Uhhhhhhhh above U+FFFF.
// Hex digits are lower case. A valid U+FFFD prints as itself unless
// QuoteOptions::escape_replacement_char asks for \ufffd.
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_QUOTE_H_
#define SCOPEGATE_PLATFORM_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace platform {

struct QuoteOptions {
  // Write a valid U+FFFD as \ufffd. A reader that refuses U+FFFD in quoted text
  // (the PromQL lexer does, as it cannot tell it from a decoding error) then
  // still reads back every quoted value.
  bool escape_replacement_char = false;
};

// Appends `s` quoted (see above) to *out.
// REQUIRES: out != nullptr.
void AppendQuoted(std::string_view s, std::string* out, QuoteOptions options = {});

// `s` quoted (see above).
std::string Quote(std::string_view s, QuoteOptions options = {});

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_QUOTE_H_
