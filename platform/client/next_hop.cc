/*
 * Decides, without any I/O, whether and how a redirect is followed. NextHop resolves the Location,
 * enforces the limit, then settles the method, credentials, Referer and body in that order, as the
 * body depends on the method and the credentials. Its caller feeds the outcome back in the next
 * Redirect, which is how a dropped credential or body stays dropped.
 */
#include "platform/client/next_hop.h"

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/method_word.h"

namespace platform {

namespace {

// True when `sub` is `parent` or one of its subdomains.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (parent.find(':') != std::string_view::npos) return false;  // IPv6 address
  // The dot before the tail keeps "badexample.com" from passing as a subdomain of "example.com".
  return sub.size() > parent.size() && sub.substr(sub.size() - parent.size()) == parent &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Failure ExchangeFailure(Failure::Kind kind, std::string_view method, std::string_view url,
                        std::string_view reason) {
  std::string text = MethodWord(method);
  text.append(" \"").append(url).append("\": ").append(reason);
  return Fail(kind, std::move(text));
}

Result<NextHopTo> NextHop(const Redirect& r, int max_redirects) {
  Result<CurlUrl> next = ResolveCurlUrl(r.url, r.location);
  if (!next) {
    return ExchangeFailure(Failure::Kind::kInvalid, r.first_method, r.url,
                           "failed to parse Location header \"" + std::string(r.location) +
                               "\": " + next.error().message());
  }
  // The three flags are placeholders until they are set below.
  NextHopTo to{std::move(*next), std::string(r.method), r.followed + 1, false, false, false};
  // With a limit of 1 the first redirect already fails, since `followed` includes this one.
  if (to.followed >= max_redirects) {
    return ExchangeFailure(Failure::Kind::kLimit, r.first_method, to.url.url,
                           "stopped after " + std::to_string(to.followed) + " redirects");
  }
  if (r.status != 307 && r.status != 308 && to.method != "GET" && to.method != "HEAD") {
    to.method = "GET";
  }
  // The hop that was answered is read again for its scheme and host: redirects are rare.
  const Result<CurlUrl> from = ParseCurlUrl(r.url);
  const bool from_https = from && from->scheme == "https";
  const bool downgrade = from_https && to.url.scheme != "https";
  // Testing `from` before reading its host also means that an unreadable previous URL withholds
  // the credentials.
  to.credentials =
      r.credentials && from && !downgrade && IsDomainOrSubdomain(to.url.host, from->host);
  to.referer = !(from_https && to.url.scheme == "http");
  // A POST answered with 302 has become GET and loses its body; answered with 307 on the same host
  // and scheme it keeps it.
  to.body = r.body && to.method == r.method && to.credentials;
  return to;
}

bool IsCredential(std::string_view name, const std::vector<std::string>& credential_headers) {
  return std::any_of(credential_headers.begin(), credential_headers.end(),
                     [name](const std::string& c) { return EqualsIgnoreAsciiCase(name, c); });
}

}  // namespace platform
