// Cookies as a client sends them: reading one from the Cookie header lines of a request, and
// writing the Cookie header text for one.
//
// Pure functions over text; safe to call from any thread. Reading is lenient the way browsers
// are (cookies that are not well-formed are passed over, never an error); writing never emits a
// byte that could break the header.

#ifndef SCOPEGATE_PLATFORM_CODEC_COOKIE_H_
#define SCOPEGATE_PLATFORM_CODEC_COOKIE_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value of the first well-formed cookie named exactly `name` (letter case counts) across
// the Cookie header lines in order: each line split at ";", each cookie trimmed of blanks and
// tabs, name before the first "=" (trimmed), value after it (empty when there is no "="); one
// pair of surrounding double quotes removed; a value then holding a byte outside printable ASCII
// (0x20..0x7E), a double quote, ";" or a backslash is not well-formed and its cookie is
// skipped, as is a cookie whose name is not a token. Empty when no cookie qualifies, which is
// not told apart from a cookie with an empty value.
std::string FindCookie(const std::vector<std::string_view>& cookie_lines, std::string_view name);

// The Cookie header text for one cookie: name=value, the value wrapped in double quotes when it
// contains a blank or a comma. Bytes that a cookie value may not hold (see FindCookie) are
// dropped from `value`, and CR or LF in `name` become "-", so the text is always a safe
// header value. An empty value gives "name=".
std::string FormatCookie(std::string_view name, std::string_view value);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CODEC_COOKIE_H_
