// Percent-encoding: which bytes of a text are written as "%XX", by the part of a URL (or
// other text) they go into. One table, made at compile time, answers for every byte and
// set; URL escaping (platform/codec/url.h) and the router's redirect targets both read it.
// Decoding "%XX" escapes is here too, the one loop every query text and path goes through.
//
// The sets follow RFC 3986 for the reserved characters; hosts additionally let through what
// registered names and IP literals may hold. Letters, digits and "-_.~" never escape, but in
// kNonAscii every ASCII byte passes as it is.
//
// Pure functions and a constant table; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_PERCENT_H_
#define SCOPEGATE_PLATFORM_TEXT_PERCENT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The sets of bytes that pass unescaped.
enum class PercentSet {
  kPath,            // "/a b/c" -> "/a%20b/c"; "?" is escaped, "/" ";" "," ":" "@" are not
  kPathSegment,     // like kPath, but "/" ";" "," are escaped too
  kHost,            // host name: sub-delimiters, ":" and brackets pass
  kZone,            // IPv6 zone after "%25"
  kUserPassword,    // userinfo: "@" "/" "?" ":" are escaped
  kQueryComponent,  // a name or value in a query text (a blank is escaped; see below)
  kFragment,        // after "#"
  kNonAscii,        // only the bytes 0x80..0xFF are escaped
};

// Whether byte `c` is written as %XX in `set`.
bool ShouldPercentEncode(unsigned char c, PercentSet set);

struct PercentOptions {
  bool plus_for_blank = false;  // a blank becomes "+" (query texts), not "%20"
  bool lower_hex = false;       // "%c3" instead of "%C3"
};

// The length of `s` percent-encoded, and `s` percent-encoded appended to *out.
// REQUIRES: out != nullptr.
size_t PercentEncodedSize(std::string_view s, PercentSet set, PercentOptions options = {});
void AppendPercentEncoded(std::string_view s, PercentSet set, std::string* out,
                          PercentOptions options = {});

// Appends `s` to *out with each "%XX" (two hex digits, either case) decoded to its byte and,
// when `plus_as_blank`, each "+" to a blank. Returns npos when every "%" was followed by two
// hex digits; otherwise the offset in `s` of the first "%" that was not, with *out left as it
// was. Decoding "%2B" gives "+" whatever `plus_as_blank` says.
// REQUIRES: out != nullptr; `s` does not view *out.
size_t AppendPercentDecoded(std::string_view s, bool plus_as_blank, std::string* out);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_PERCENT_H_
