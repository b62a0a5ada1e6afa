/*
 * Checks URL parsing against tables of literal inputs and expected parts. Accepted texts go
 * through ParseUrl, are compared field by field, and are then written back with String() and
 * RequestUri(), so parsing and writing are tested as a pair. Rejected texts are compared by their
 * full error message, which makes the wording part of the contract. The last two tests cover the
 * narrower readers, ReadHttpUrl and SplitHostPort, which hand back pieces of the text and not a
 * Url. The cases share no state, so a row can be added or removed without affecting the others.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/codec/url.h"

namespace platform {
namespace {

// One accepted URL and what it must yield. `host` is the authority without userinfo, so it keeps
// the port and the IPv6 brackets, while `hostname` and `port` are what Hostname() and Port() take
// out of it: "[::1]:5000" gives "::1" and "5000". `path` and `fragment` are expected decoded,
// `raw_query` as written.
struct GoodCase {
  std::string_view text;
  std::string_view scheme, userinfo, host, path, raw_query, fragment;
  std::string_view hostname, port;
  std::string_view string;  // what String() gives back
};

TEST(ParseUrlTest, SplitsAndReassembles) {
  const GoodCase cases[] = {
      {"http://127.0.0.1:9090", "http", "", "127.0.0.1:9090", "", "", "", "127.0.0.1", "9090",
       "http://127.0.0.1:9090"},
      // An empty port after the last ":" is allowed; it stays part of the host as written.
      {"https://127.0.0.1:5000:/v3/auth/tokens", "https", "", "127.0.0.1:5000:", "/v3/auth/tokens",
       "", "", "127.0.0.1:5000", "", "https://127.0.0.1:5000:/v3/auth/tokens"},
      {"HTTPS://keystone.example/v3", "https", "", "keystone.example", "/v3", "", "",
       "keystone.example", "", "https://keystone.example/v3"},
      {"https://[::1]:5000/v3?a=1", "https", "", "[::1]:5000", "/v3", "a=1", "", "::1", "5000",
       "https://[::1]:5000/v3?a=1"},
      {"https://user:p%40ss@h:8888/api/v2/whoami/", "https", "user:p%40ss", "h:8888",
       "/api/v2/whoami/", "", "", "h", "8888", "https://user:p%40ss@h:8888/api/v2/whoami/"},
      // The path is decoded; its own spelling is kept where escaping would not reproduce it.
      {"http://h/a%20b/c%2Fd?x=%41#f%20g", "http", "", "h", "/a b/c/d", "x=%41", "f g", "h", "",
       "http://h/a%20b/c%2Fd?x=%41#f%20g"},
      {"http://h/a b", "http", "", "h", "/a b", "", "", "h", "", "http://h/a%20b"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "/", "", "", "fe80::1%en0",
       "8080", "http://[fe80::1%25en0]:8080/"},
      {"/api/v1/query?query=up", "", "", "", "/api/v1/query", "query=up", "", "", "",
       "/api/v1/query?query=up"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Url> p = ParseUrl(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not reached
    // on a successful result.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->userinfo, c.userinfo);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->raw_query, c.raw_query);
    EXPECT_EQ(p->fragment, c.fragment);
    EXPECT_EQ(p->Hostname(), c.hostname);
    EXPECT_EQ(p->Port(), c.port);
    EXPECT_EQ(p->String(), c.string);
    const Result<Url> again = ParseUrl(p->String());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->path, p->path);
    EXPECT_EQ(again->host, p->host);
  }
}

TEST(ParseUrlTest, UnusualShapes) {
  Result<Url> p = ParseUrl("http://h/?");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->force_query);
  EXPECT_EQ(p->String(), "http://h/?");
  EXPECT_EQ(p->RequestUri(), "/?");

  // With no "/" after the scheme there is no host or path to split; the rest is held whole in
  // `opaque`.
  p = ParseUrl("mailto:ops@example.org");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opaque, "ops@example.org");
  EXPECT_EQ(p->String(), "mailto:ops@example.org");

  // Empty userinfo and absent userinfo are different: `has_userinfo` keeps the "@" in the output.
  // The path is empty here too, yet RequestUri() gives "/", since a request line needs a target.
  p = ParseUrl("http://@h");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->has_userinfo);
  EXPECT_EQ(p->String(), "http://@h");
  EXPECT_EQ(p->RequestUri(), "/");

  // A path with one slash and no authority must come back without a "//" being added.
  p = ParseUrl("file:/etc/hosts");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "file:/etc/hosts");
}

TEST(ParseUrlTest, ChangedPathIsEscapedAfresh) {
  Result<Url> p = ParseUrl("http://127.0.0.1:9090/prom%2Fx/");
  ASSERT_TRUE(p);
  // The rest of the test depends on this stored spelling: it decodes to "/prom/x/", which escaping
  // alone would never turn back into "%2F". Without it, the change of `path` below would prove
  // nothing.
  ASSERT_EQ(p->raw_path, "/prom%2Fx/");
  // The old spelling no longer decodes to the new path, so it must not be used.
  p->path = "/prom/x/api/v1/query range";
  // The query is assigned without its "?", which String() and RequestUri() put in themselves.
  p->raw_query = "query=up";
  EXPECT_EQ(p->String(), "http://127.0.0.1:9090/prom/x/api/v1/query%20range?query=up");
  EXPECT_EQ(p->RequestUri(), "/prom/x/api/v1/query%20range?query=up");
}

TEST(ParseUrlTest, ErrorTextsNameTheUrlAndTheReason) {
  const struct {
    // The inputs are ordinary literals and the messages are raw ones, so "\n" is a real newline in
    // `text` but a backslash and an "n" in `error`: the message quotes the URL in escaped form.
    std::string_view text, error;
  } cases[] = {
      {"http://127.0.0.1:x", R"(parse "http://127.0.0.1:x": invalid port ":x" after host)"},
      // The port is what follows the last ":" of the authority, which ends at the first "/".
      {"https://127.0.0.1:5000:v3/auth/tokens",
       R"(parse "https://127.0.0.1:5000:v3/auth/tokens": invalid port ":v3" after host)"},
      {"https://[::1]:5000:/v3/auth/tokens",
       R"(parse "https://[::1]:5000:/v3/auth/tokens": invalid port ":5000:" after host)"},
      {"https://[::1/v3", R"(parse "https://[::1/v3": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"127.0.0.1:9090",
       R"(parse "127.0.0.1:9090": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h%00/", R"(parse "http://h%00/": invalid URL escape "%00")"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
      {"http://a\nb", R"(parse "http://a\nb": invalid control character in URL)"},
      // A bad fragment is reported against the whole text; other failures without it.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h:x/#f", R"(parse "http://h:x/": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    const Result<Url> p = ParseUrl(c.text);
    // Stops before error() is called on a result that holds a Url.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// The reading of plain http URLs the forwarding client does on every request: views of the
// parts a request needs, nothing for a URL another reader must take.
TEST(ReadHttpUrlTest, ReadsPlainHttpUrlsOnly) {
  // Rows with `read` false leave the views empty; the loop skips them before comparing.
  // `authority` is as written and `port` is filled in, so "prom:" stays "prom:" while its port
  // reads "80".
  const struct {
    std::string_view url;
    bool read;
    std::string_view authority, host, port, target;
  } cases[] = {
      {"http://127.0.0.1:9090/api/v1/query?query=up", true, "127.0.0.1:9090", "127.0.0.1", "9090",
       "/api/v1/query?query=up"},
      {"HTTP://prom/", true, "prom", "prom", "80", "/"},
      {"http://prom", true, "prom", "prom", "80", "/"},
      {"http://prom:", true, "prom:", "prom", "80", "/"},
      {"http://prom?x=1#frag", true, "prom", "prom", "80", "?x=1"},
      {"http://[::1]:9090/p", true, "[::1]:9090", "::1", "9090", "/p"},
      {"http://[::1]/p", true, "[::1]", "::1", "80", "/p"},
      {"https://prom/", false},
      {"http://user@prom/", false},
      {"http://prom:x/", false},
      {"http://[::1]x/", false},
      {"http://[::1/", false},
      {"http:///p", false},
      {"http://[]/", false},
      {"ftp://prom/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<HttpUrl> u = ReadHttpUrl(c.url);
    // Must be an ASSERT: once both sides agree, the check on `u` below is enough to guard the
    // field comparisons.
    ASSERT_EQ(u.has_value(), c.read);
    if (!u) continue;
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// A tail that is not all digits is no port, and then the whole input is returned as the host,
// brackets included: "[::1]:x" stays as it is, while "[::1]:80" loses both brackets and port. An
// empty port, as in "h:", still drops the colon.
TEST(SplitHostPortTest, SplitsAtAPortOfDigitsOnly) {
  const struct {
    std::string_view in, host, port;
  } cases[] = {
      {"h", "h", ""},          {"h:80", "h", "80"},       {"h:", "h", ""},
      {"h:x", "h:x", ""},      {"[::1]:80", "::1", "80"}, {"[::1]", "::1", ""},
      {"[::1]:x", "[::1]:x", ""},
  };
  for (const auto& c : cases) {
    const HostPort split = SplitHostPort(c.in);
    EXPECT_EQ(split.host, c.host) << c.in;
    EXPECT_EQ(split.port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace platform
