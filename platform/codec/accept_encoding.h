// AcceptsGzip: whether a caller's Accept-Encoding header lets an answer be sent gzip-encoded.
//
// Read as HTTP says (RFC 9110, section 12.5.3): a comma-separated list of content codings,
// each with an optional weight `;q=<0..1>`; a coding of weight 0 is refused. "gzip" (or its
// old name "x-gzip", case-insensitive) listed with a weight above 0 accepts it; so does "*"
// above 0 when gzip is not listed itself. No header, an empty one, or anything that reads
// otherwise does not accept it: an answer is then sent plain. Several Accept-Encoding fields
// are one list, joined by the caller (HttpRequest's fields, in order, with ", ").
//
// A pure function; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_CODEC_ACCEPT_ENCODING_H_
#define SCOPEGATE_PLATFORM_CODEC_ACCEPT_ENCODING_H_

#include <string_view>

namespace platform {

bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CODEC_ACCEPT_ENCODING_H_
