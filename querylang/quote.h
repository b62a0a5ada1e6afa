// Quoted text: reading the three string-literal forms of the query language
// and writing the one canonical quoted form. The writing is platform/text's
// quoter; what is PromQL's own is which literals read back. Stateless; safe
// from any thread.

#ifndef SCOPEGATE_QUERYLANG_QUOTE_H_
#define SCOPEGATE_QUERYLANG_QUOTE_H_

#include <string>
#include <string_view>

namespace querylang {

// Appends `value` to *out quoted by platform::AppendQuoted (Go's rules), with
// U+FFFD written as \ufffd: a literal may not contain it, and so the output
// always reads back through Unquote as `value`.
void AppendQuoted(std::string_view value, std::string* out);

// Resolves a whole literal (`literal` includes its quotes: "...", '...' or
// `...`) into *value. Returns false with *error set when an escape is invalid,
// a quoted form contains a line feed, or the text is not valid UTF-8 or holds
// U+FFFD.
bool Unquote(std::string_view literal, std::string* value, std::string* error);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_QUOTE_H_
