// The redirect rule both clients follow, and the shape of their failures.
//
// A redirect is followed when its status is 301, 302, 303, 307 or 308 and it carries a
// non-empty Location: 301, 302 and 303 are followed with GET (unless the method was GET or
// HEAD already), 307 and 308 with the same method, to Location resolved against the URL of
// the hop that was answered. The `max_redirects`-th redirect answer ends the exchange.
//
// Credentials (the headers the client's options name) go along a hop only while every hop
// so far stayed on the first host or its subdomains and none went from https to plain http:
// once dropped they stay dropped, or the host denied them could have them back by
// redirecting to itself. A Referer naming the previous URL goes along unless the hop goes
// from https to http.
//
// A request body may carry credentials too: it goes along a hop only while the method stays
// the one it was sent with (a redirect turned into GET drops it) and the credentials go
// along; once dropped it stays dropped.
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_CLIENT_NEXT_HOP_H_
#define SCOPEGATE_PLATFORM_CLIENT_NEXT_HOP_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/client/curl_url.h"
#include "platform/result/result.h"

namespace platform {

// The answers that are followed when they carry a Location.
bool IsFollowedRedirect(long status);

// A failure of an exchange: `<Method> "<url>": <reason>`, Method being `method` with only
// its first letter in upper case ("Get", "Post").
Failure ExchangeFailure(Failure::Kind kind, std::string_view method, std::string_view url,
                        std::string_view reason);

// One redirect answer, as the client that received it saw it.
struct Redirect {
  std::string_view first_method;  // the exchange's first method, which failures name
  std::string_view method;        // the method of the hop that was answered
  std::string_view url;           // the URL of the hop that was answered (absolute)
  long status = 0;                // REQUIRES: IsFollowedRedirect(status)
  std::string_view location;      // REQUIRES: not empty
  int followed = 0;               // redirects followed before this one
  bool credentials = true;        // the hop that was answered carried credentials
  bool body = false;              // the hop that was answered carried the request's body
};

// Where a followed redirect leads.
struct NextHopTo {
  CurlUrl url;         // resolved against the answered hop's URL
  std::string method;  // the next hop's method
  int followed = 0;    // redirects followed, this one included
  bool credentials;    // the next hop may carry credentials
  bool referer;        // the next hop names the answered hop's URL in a Referer
  bool body;           // the next hop carries the request's body
};

// Applies the rule above to `r`, with at most `max_redirects - 1` redirects followed.
// Fails (kInvalid) with `<Method> "<url>": failed to parse Location header "<location>":
// <reason>`, or (kLimit) with `<Method> "<next url>": stopped after N redirects`.
Result<NextHopTo> NextHop(const Redirect& r, int max_redirects);

// Whether `name` is one of `credential_headers` (ASCII case ignored).
bool IsCredential(std::string_view name, const std::vector<std::string>& credential_headers);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_NEXT_HOP_H_
