// Escaping text for HTML: the five characters that can end an attribute value
// or start markup become character references.
//
// `&` → "&amp;", `<` → "&lt;", `>` → "&gt;", `"` → "&#34;", `'` → "&#39;";
// every other byte, UTF-8 or not, is kept as it is. The result is safe inside
// element content and inside an attribute value quoted with either quote
// character. One table, html_escape.cc, holds the rule. Pure; safe from any
// thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_HTML_ESCAPE_H_
#define SCOPEGATE_PLATFORM_TEXT_HTML_ESCAPE_H_

#include <string>
#include <string_view>

namespace platform {

// Appends `s`, escaped as above, to *out.
// REQUIRES: out != nullptr.
void AppendHtmlEscaped(std::string_view s, std::string* out);

// `s` escaped as above.
std::string HtmlEscape(std::string_view s);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_HTML_ESCAPE_H_
