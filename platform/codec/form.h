// A request's form: the named values a caller sends in the URL's query text and in a
// url-encoded or multipart body.
//
// `ReadForm` is a pure function of the request's method, Content-Type, body and raw query text;
// the caller reads the form once per request and keeps the result for every later lookup, so
// the body is decoded at most once. Nothing here performs I/O or keeps state, and every
// function may be called from any thread. The returned `Values` is owned by the caller.
//
// Decoding never fails: parts of a form that cannot be read are left out, and what remains is
// returned. The building blocks, `ParseMediaType` and `ReadMultipartFields`, are exposed for
// callers that need a header's media type or a multipart body on their own.

#ifndef SCOPEGATE_PLATFORM_CODEC_FORM_H_
#define SCOPEGATE_PLATFORM_CODEC_FORM_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/codec/url.h"

namespace platform {

// A url-encoded body longer than this contributes nothing to the form.
inline constexpr size_t kMaxUrlEncodedBody = size_t{10} << 20;
// What the fields of one multipart body may occupy: names, values and file contents together.
inline constexpr size_t kMultipartBudget = size_t{32} << 20;

// The form of one request. Values, in this order for each name:
//  1. for POST with the media type application/x-www-form-urlencoded (letter case and
//     parameters ignored), the body decoded like a query text; a body longer than
//     kMaxUrlEncodedBody contributes nothing at all;
//  2. the URL's raw query text, decoded by `ParseQuery`;
//  3. for the media type multipart/form-data with a boundary (either method), the non-file
//     fields of the body, read by `ReadMultipartFields` within kMultipartBudget.
// A body of any other media type is not looked at.
Values ReadForm(std::string_view method, std::string_view content_type, std::string_view body,
                std::string_view raw_query);

// The first value of `name`, or nullptr when the form has none. The pointer lives as long as
// `values` is not modified.
const std::string* FirstValue(const Values& values, std::string_view name);

// The media type and parameters of a Content-Type or Content-Disposition value:
// `type/subtype` or a lone token, then `; name=value` pairs, values either tokens or quoted
// strings. Extended parameters (`name*=utf-8''%E2%82%AC`, `name*0=`, `name*1=`, ...) are
// decoded and merged under their plain name.
struct MediaTypeParse {
  // Lower case, surrounding blanks removed; empty when the value has no valid media type (or
  // repeats a parameter with different values).
  std::string type;
  // Parameter names in lower case. Complete only when params_ok.
  std::map<std::string, std::string, std::less<>> params;
  // Every parameter parsed. A trailing ";" is allowed.
  bool params_ok = false;
};
MediaTypeParse ParseMediaType(std::string_view value);

// Just the media type of a Content-Type value, as `ParseMediaType` reads it: lower case,
// parameters dropped; empty when there is no valid one. "Text/HTML; charset=x" -> "text/html".
std::string MediaType(std::string_view content_type);

// Appends the non-file fields of a multipart/form-data body to *values, in body order.
//
// The body is framed by lines "--<boundary>" between parts and "--<boundary>--" at the end
// (CRLF line ends; bare LF when the first boundary line ends in one); text before the first
// boundary line is ignored. Each part has header lines, a blank line and its content. A part
// whose Content-Disposition is form-data with a non-empty `name` gives a field; one that also
// names a non-empty `filename` is a file, which counts against `budget` but gives no value.
// A part with malformed headers, or without such a disposition, is skipped. Broken framing (a
// part that never ends, a stray line between parts) ends the reading; what was read before it
// is kept. So does the first field that would take the bytes held (names, values and file
// contents) past `budget`.
// REQUIRES: values != nullptr; boundary is not empty.
void ReadMultipartFields(std::string_view body, std::string_view boundary, size_t budget,
                         Values* values);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CODEC_FORM_H_
