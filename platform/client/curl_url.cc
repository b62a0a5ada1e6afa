/*
 * Wraps libcurl's URL handle: each public function makes a handle, sets a URL on it, reads parts
 * back as std::string and frees the handle on return. ParseCurlUrl and ResolveCurlUrl both end in
 * Describe, which fills the scheme, host and port that redirect and proxy decisions use. Errors
 * from setting a URL become a result through Failure.
 */
#include "platform/client/curl_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/text/ascii.h"

namespace platform {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Reads one part; false when the URL has none.
bool GetPart(CURLU* u, CURLUPart part, unsigned flags, std::string* out) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return false;
  // Frees libcurl's string even if the copy below throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  *out = raw;
  return true;
}

// Reads the parts the client decides on. The whole URL is written out again only when
// `whole` is set: that is libcurl's costliest read, and a URL as given needs none.
CurlUrlParse Describe(CURLU* u, bool whole) {
  CurlUrlParse r;
  if ((whole && !GetPart(u, CURLUPART_URL, 0, &r.url.url)) ||
      !GetPart(u, CURLUPART_SCHEME, 0, &r.url.scheme) ||
      !GetPart(u, CURLUPART_HOST, 0, &r.url.host)) {
    r.error = "URL without a scheme or host";
    return r;
  }
  // With this flag an https URL that names no port gives 443. The result is not checked, because a
  // scheme without a known default simply leaves the port empty.
  GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT, &r.url.port);
  r.url.scheme = AsciiLowerCase(std::move(r.url.scheme));
  std::string host = AsciiLowerCase(std::move(r.url.host));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  r.url.host = std::move(host);
  r.ok = true;
  return r;
}

CurlUrlParse Failure(CURLUcode code) {
  CurlUrlParse r;
  r.error = curl_url_strerror(code);
  return r;
}

}  // namespace

CurlUrlParse ParseCurlUrl(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return Failure(CURLUE_OUT_OF_MEMORY);
  std::string owned(text);
  // The flag lets schemes unknown to libcurl parse; such a URL is refused only when its transfer
  // runs, which allows just http and https.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failure(rc);
  CurlUrlParse r = Describe(u.get(), false);
  if (r.ok) r.url.url = std::move(owned);
  return r;
}

CurlUrlParse ResolveCurlUrl(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return Failure(CURLUE_OUT_OF_MEMORY);
  std::string owned(base);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failure(rc);
  owned.assign(reference);
  // Setting a URL on a handle that already holds one resolves it: on the base path /a/b the
  // reference "c" gives /a/c, while an absolute reference replaces the base.
  rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failure(rc);
  return Describe(u.get(), true);
}

std::string RefererFor(std::string_view url) {
  UrlHandle u(curl_url());
  std::string owned(url);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return owned;
  }
  // A null value removes the part from the handle.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out;
  return GetPart(u.get(), CURLUPART_URL, 0, &out) ? out : owned;
}

}  // namespace platform
