// The redirect rule both clients follow, as a pure function of one redirect answer.

#include "platform/client/next_hop.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Checks how NextHop turns one redirect answer into the next request, deciding its URL, its method
// and whether credentials, body and Referer go along, or into a failure. From describes the first
// redirect of a chain, with the first and the current method alike. Tests about a later point in a
// chain overwrite the remaining fields before calling NextHop, since the function learns the
// chain's history only from its argument. IsCredential, which matches header names against a list,
// is tested separately.
Redirect From(std::string_view method, std::string_view url, long status,
              std::string_view location) {
  Redirect r;
  r.first_method = method;
  r.method = method;
  r.url = url;
  r.status = status;
  r.location = location;
  return r;
}

TEST(NextHopTest, MethodTargetCredentialsAndReferer) {
  const struct {
    const char* method;
    const char* url;
    long status;
    const char* location;
    const char* next_url;
    // A 301, 302 or 303 turns POST into GET, but a HEAD stays a HEAD; a 307 keeps POST.
    const char* next_method;
    // Host names are compared by whole labels: id.a.test lies below a.test, while evila.test
    // merely ends in the same letters and gets no credentials.
    bool credentials;
    // False only for the step from https down to http; moving up from http to https keeps it.
    bool referer;
  } cases[] = {
      {"POST", "http://a.test/x", 303, "/y", "http://a.test/y", "GET", true, true},
      {"POST", "http://a.test/x", 302, "/y", "http://a.test/y", "GET", true, true},
      {"POST", "http://a.test/x", 307, "/y", "http://a.test/y", "POST", true, true},
      {"HEAD", "http://a.test/x", 301, "y", "http://a.test/y", "HEAD", true, true},
      // A subdomain keeps the credentials; a parent, a sibling or another host does not.
      {"GET", "http://a.test/x", 302, "http://id.a.test/y", "http://id.a.test/y", "GET", true,
       true},
      {"GET", "http://id.a.test/x", 302, "http://a.test/y", "http://a.test/y", "GET", false, true},
      {"GET", "http://a.test/x", 302, "http://evila.test/y", "http://evila.test/y", "GET", false,
       true},
      {"GET", "http://127.0.0.1:1/x", 302, "http://localhost:1/y", "http://localhost:1/y", "GET",
       false, true},
      // From https to plain http: no credentials, and no Referer.
      {"GET", "https://a.test/x", 302, "http://a.test/y", "http://a.test/y", "GET", false, false},
      {"GET", "http://a.test/x", 302, "https://a.test/y", "https://a.test/y", "GET", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " -> " + c.location);
    Result<NextHopTo> next = NextHop(From(c.method, c.url, c.status, c.location), 10);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->url.url, c.next_url);
    EXPECT_EQ(next->method, c.next_method);
    EXPECT_EQ(next->credentials, c.credentials);
    EXPECT_EQ(next->referer, c.referer);
    // The count includes the hop just decided, so the first redirect of a chain gives 1.
    EXPECT_EQ(next->followed, 1);
  }
}

// Once dropped, credentials stay dropped, even back on the first host.
TEST(NextHopTest, CredentialsOnceDroppedStayDropped) {
  Redirect back = From("GET", "http://other.test/y", 302, "http://a.test/z");
  // Tells NextHop that an earlier hop already dropped the credentials, which this hop's two URLs
  // alone cannot show.
  back.credentials = false;
  Result<NextHopTo> next = NextHop(back, 10);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->credentials);
}

// A request body goes along only while the method stays and credentials go along; once
// dropped it stays dropped.
TEST(NextHopTest, BodyGoesOnlyWithItsMethodAndTheCredentials) {
  const struct {
    const char* method;
    const char* url;
    long status;
    const char* location;
    // The two had_ fields are the state before this hop and body is the expected state after it. A
    // 307 to b.test keeps POST yet loses the body because the credentials stay behind, and a 303
    // on the same host loses it because the method becomes GET.
    bool had_body;
    bool had_credentials;
    bool body;
  } cases[] = {
      {"POST", "http://a.test/x", 307, "/y", true, true, true},
      {"POST", "http://a.test/x", 308, "http://id.a.test/y", true, true, true},
      {"POST", "http://a.test/x", 303, "/y", true, true, false},
      {"POST", "http://a.test/x", 301, "/y", true, true, false},
      {"POST", "http://a.test/x", 307, "http://b.test/y", true, true, false},
      {"POST", "https://a.test/x", 307, "http://a.test/y", true, true, false},
      {"POST", "http://b.test/x", 307, "http://a.test/y", true, false, false},
      {"POST", "http://a.test/x", 307, "/y", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.status) + " -> " + c.location);
    Redirect r = From(c.method, c.url, c.status, c.location);
    r.body = c.had_body;
    r.credentials = c.had_credentials;
    Result<NextHopTo> next = NextHop(r, 10);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, c.body);
  }
}

TEST(NextHopTest, FailuresNameTheUrlAndCarryTheirKind) {
  Redirect last = From("POST", "http://a.test/9", 302, "/10");
  // Nine redirects are already behind, so this one would be the tenth and reaches the limit of 10.
  last.followed = 9;
  Result<NextHopTo> stopped = NextHop(last, 10);
  ASSERT_FALSE(stopped);
  // The error names the target that will not be fetched, /10, and not the page that sent the
  // redirect.
  EXPECT_EQ(stopped.error().message(), "Post \"http://a.test/10\": stopped after 10 redirects");
  EXPECT_TRUE(stopped.error().IsLimit());

  Result<NextHopTo> unreadable = NextHop(From("GET", "http://a.test/x", 302, "http://a b/"), 10);
  ASSERT_FALSE(unreadable);
  // Here the target cannot be read, so the error names the redirecting URL and quotes the
  // Location. rfind at position 0 checks this prefix only, leaving the parser's reason after it
  // open.
  EXPECT_EQ(unreadable.error().message().rfind(
                "Get \"http://a.test/x\": failed to parse Location header \"http://a b/\": ", 0),
            0u)
      << unreadable.error().message();
  EXPECT_TRUE(unreadable.error().IsInvalid());
}

TEST(NextHopTest, CredentialHeadersAreMatchedWithoutCase) {
  const std::vector<std::string> names = {"Authorization", "X-Auth-Token"};
  EXPECT_TRUE(IsCredential("authorization", names));
  EXPECT_TRUE(IsCredential("X-AUTH-TOKEN", names));
  // The whole name has to match: one extra letter at the end makes it a different field.
  EXPECT_FALSE(IsCredential("X-Auth-Tokens", names));
  EXPECT_FALSE(IsCredential("Cookie", names));
  // With an empty list no header counts as a credential, not even Authorization.
  EXPECT_FALSE(IsCredential("Authorization", {}));
}

}  // namespace
}  // namespace platform
