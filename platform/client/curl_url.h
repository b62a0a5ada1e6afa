// URL reading and resolution for the HTTP client, done by libcurl's URL parser so that what
// the client decides on (hosts, schemes, redirect targets) is exactly what libcurl connects
// to.
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_CLIENT_CURL_URL_H_
#define SCOPEGATE_PLATFORM_CLIENT_CURL_URL_H_

#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform {

struct CurlUrl {
  std::string url;     // the whole URL: as given to ParseCurlUrl, normalised by ResolveCurlUrl
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::string port;    // decimal; the scheme's default when the URL names none
};

// Reads an absolute URL; the result's `url` is `text` itself, which libcurl reads again
// when it connects. Fails (kInvalid) with libcurl's reason.
Result<CurlUrl> ParseCurlUrl(std::string_view text);

// Resolves `reference` (absolute, or relative as a Location header may be) against `base`.
// REQUIRES: base is absolute, as returned by ParseCurlUrl.
Result<CurlUrl> ResolveCurlUrl(std::string_view base, std::string_view reference);

// `url` without its user name, password and fragment: what may be named in a Referer.
std::string RefererFor(std::string_view url);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_CURL_URL_H_
