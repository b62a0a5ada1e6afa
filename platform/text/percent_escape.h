// Percent-escaping the bytes of a URL that a header value must not carry raw.
//
// Every byte outside ASCII (0x80..0xFF) becomes "%" and two lower-case hex
// digits; ASCII bytes, "%" among them, are kept as they are, so a URL that was
// already escaped is not escaped twice. This is the escaping a `Location`
// value gets: the URL's own structure is left alone. One table,
// percent_escape.cc, holds which bytes are escaped. Pure; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_PERCENT_ESCAPE_H_
#define SCOPEGATE_PLATFORM_TEXT_PERCENT_ESCAPE_H_

#include <string>
#include <string_view>

namespace platform {

// `s` with every byte outside ASCII percent-escaped, as above.
std::string PercentEscapeNonAscii(std::string_view s);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_PERCENT_ESCAPE_H_
