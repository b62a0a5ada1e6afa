// Quoted text: reading the three string-literal forms of the query language
// and writing the one canonical quoted form. Stateless; safe from any thread.

#ifndef SCOPEGATE_QUERYLANG_QUOTE_H_
#define SCOPEGATE_QUERYLANG_QUOTE_H_

#include <string>
#include <string_view>

namespace querylang {

// Appends `value` to *out between double quotes: `"` and `\` escaped with a
// backslash, printable characters as they are, \a \b \f \n \r \t \v for those
// controls, \xhh for other controls, U+007F and each byte of invalid UTF-8,
// \uhhhh or \Uhhhhhhhh for other non-printable characters (and U+FFFD, which
// a literal may not contain, so that the output always reads back).
void AppendQuoted(std::string_view value, std::string* out);

// Resolves a whole literal (`literal` includes its quotes: "...", '...' or
// `...`) into *value. Returns false with *error set when an escape is invalid,
// a quoted form contains a line feed, or the text is not valid UTF-8 or holds
// U+FFFD.
bool Unquote(std::string_view literal, std::string* value, std::string* error);

// Decodes one UTF-8 character of `s` at `i`: returns its length (1-4) and sets
// *rune, or returns 0 when the bytes there are not valid UTF-8.
// REQUIRES: i < s.size().
int DecodeRune(std::string_view s, size_t i, char32_t* rune);

// Whether the character prints as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t rune);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_QUOTE_H_
