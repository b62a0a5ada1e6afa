/*
 * Runs URL text through a libcurl URL handle made afresh for each call, then copies the wanted
 * parts out into plain strings. Parsing and resolving both end in Describe, which puts scheme and
 * host into one comparable form. A refusal by libcurl comes back as a kInvalid failure carrying
 * its text.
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
  // libcurl allocated the string, so it must go back through curl_free, even if the copy below
  // throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  *out = raw;
  return true;
}

// Reads the parts the client decides on. The whole URL is written out again only when
// `whole` is set: that is libcurl's costliest read, and a URL as given needs none.
Result<CurlUrl> Describe(CURLU* u, bool whole) {
  CurlUrl r;
  if ((whole && !GetPart(u, CURLUPART_URL, 0, &r.url)) ||
      !GetPart(u, CURLUPART_SCHEME, 0, &r.scheme) || !GetPart(u, CURLUPART_HOST, 0, &r.host)) {
    return Fail(Failure::Kind::kInvalid, "URL without a scheme or host");
  }
  GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT, &r.port);
  r.scheme = AsciiLowerCase(std::move(r.scheme));
  std::string host = AsciiLowerCase(std::move(r.host));
  // "[::1]" becomes "::1". The size test also keeps front() and back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  r.host = std::move(host);
  return r;
}

Failure CurlUrlFailure(CURLUcode code) {
  return Fail(Failure::Kind::kInvalid, curl_url_strerror(code));
}

}  // namespace

Result<CurlUrl> ParseCurlUrl(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return CurlUrlFailure(CURLUE_OUT_OF_MEMORY);
  std::string owned(text);
  // The flag admits schemes libcurl cannot transfer, so callers must check the scheme themselves.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return CurlUrlFailure(rc);
  Result<CurlUrl> r = Describe(u.get(), false);
  if (r) r->url = std::move(owned);
  return r;
}

Result<CurlUrl> ResolveCurlUrl(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return CurlUrlFailure(CURLUE_OUT_OF_MEMORY);
  std::string owned(base);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return CurlUrlFailure(rc);
  owned.assign(reference);
  rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return CurlUrlFailure(rc);
  return Describe(u.get(), true);
}

std::string RefererFor(std::string_view url) {
  UrlHandle u(curl_url());
  std::string owned(url);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return owned;
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out;
  return GetPart(u.get(), CURLUPART_URL, 0, &out) ? out : owned;
}

}  // namespace platform
