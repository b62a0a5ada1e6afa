/*
 * Sends whole requests through a Router and checks the answers, with no socket or server involved.
 * A test registers handlers; Route then parses the target into a RequestContext, runs Serve on an
 * event loop of its own and returns the finished response. Echo handlers put the method, path and
 * query they were given into the body, so the body shows both which route ran and what reached it.
 * The largest test walks a table of requests and expected answers; the last one leaves the router
 * out and checks only how targets are parsed.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;

// Every handler answers 200 with "<method> <path> ?<query>", so a test sees
// which route ran and what the handler was told.
Handler Echo() {
  // The lambda captures nothing, so the coroutine relies only on its reference parameters. Those
  // must outlive it, which Route ensures by running the loop to its end before they go out of
  // scope.
  return [](HttpResponse& res, HttpRequest& req, RequestContext& ctx) -> asio::awaitable<void> {
    res.result(http::status::ok);
    // The path is the decoded one and the query the raw one: "/api/v1/%71uery" is echoed as
    // "/api/v1/query ?". The "?" is written even without a query, so the body cannot tell "/a"
    // from "/a?".
    res.body() = std::string(req.method_string()) + " " + std::string(ctx.path()) + " ?" +
                 std::string(ctx.raw_query());
    co_return;
  };
}

// Both paths take GET and POST and nothing else. The table depends on this: it expects 405 for
// HEAD, PUT and DELETE, and an Allow of these two methods plus the OPTIONS that the router adds
// itself.
void AddQueryRoutes(Router& r) {
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    r.Handle(http::verb::get, path, Echo());
    r.Handle(http::verb::post, path, Echo());
  }
}

HttpResponse Route(const Router& router, std::string_view method, std::string_view target) {
  HttpRequest req;
  // Setting the method as text, not as a verb, lets a name Beast does not know, such as FROB,
  // reach the router.
  req.method_string(method);
  req.target(target);
  std::optional<RequestContext> ctx = RequestContext::FromTarget(target);
  EXPECT_TRUE(ctx) << target;
  HttpResponse res;
  // The expectation above has already failed the test; returning here keeps the empty optional
  // from being dereferenced below.
  if (!ctx) return res;
  asio::io_context ioc;
  // The coroutine starts only once run() is called, and run() returns when no work is left. The
  // response is therefore filled in before it is returned, and the locals passed by reference are
  // still alive while Serve uses them.
  asio::co_spawn(ioc, router.Serve(res, req, *ctx), asio::detached);
  ioc.run();
  return res;
}

std::string Header(const HttpResponse& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<none>" : std::string(it->value());
}

// One request and its whole expected answer. The views point at string literals, which live as
// long as the program, so the table can be a global. The body is compared byte for byte, final
// newlines included.
struct Case {
  std::string_view method;
  std::string_view target;
  int status;
  std::string_view location;      // "<none>" when absent
  std::string_view content_type;  // "<none>" when absent
  std::string_view allow;         // "<none>" when absent
  std::string_view body;
};

constexpr std::string_view kNone = "<none>";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kAllow = "GET, POST, OPTIONS";

// The fixed-path rows combine several repairs. "/api/v1/x/../QUERY_RANGE/?a=b" loses "x/..", is
// matched without regard to case, drops its final "/" and keeps its query. In
// "/%C4%B0/../ap%C4%B0/v1/query" the escapes decode to a dotted capital I: the first is removed by
// the "..", the second has to match a plain "i" although it takes two bytes and the "i" one. A
// bare "?" with nothing after it also survives into Location.
const Case kCases[] = {
    // Exact routes, on the decoded path.
    {"GET", "/api/v1/query?query=up", 200, kNone, kNone, kNone, "GET /api/v1/query ?query=up"},
    {"POST", "/api/v1/query_range", 200, kNone, kNone, kNone, "POST /api/v1/query_range ?"},
    {"GET", "/api/v1/%71uery", 200, kNone, kNone, kNone, "GET /api/v1/query ?"},
    // Trailing-slash redirect: 301 with a body for GET, 307 without for others.
    {"GET", "/api/v1/query/?query=up", 301, "/api/v1/query?query=up", kHtml, kNone,
     "<a href=\"/api/v1/query?query=up\">Moved Permanently</a>.\n\n"},
    {"POST", "/api/v1/query_range/", 307, "/api/v1/query_range", kNone, kNone, ""},
    {"GET", "/api/v1/query/?", 301, "/api/v1/query?", kHtml, kNone,
     "<a href=\"/api/v1/query?\">Moved Permanently</a>.\n\n"},
    // Fixed-path redirect: cleaned, case-insensitive, one final "/" tolerated.
    {"GET", "/Api/V1/QUERY", 301, "/api/v1/query", kHtml, kNone,
     "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
    {"GET", "/api//v1/query_range", 301, "/api/v1/query_range", kHtml, kNone,
     "<a href=\"/api/v1/query_range\">Moved Permanently</a>.\n\n"},
    {"POST", "//api/v1/./query", 307, "/api/v1/query", kNone, kNone, ""},
    {"POST", "/api/v1/x/../QUERY_RANGE/?a=b", 307, "/api/v1/query_range?a=b", kNone, kNone, ""},
    {"GET", "/%C4%B0/../ap%C4%B0/v1/query", 301, "/api/v1/query", kHtml, kNone,
     "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
    // The query text is kept as sent; Location escapes non-ASCII bytes, the
    // HTML body escapes markup.
    {"GET", "/api/v1/query/?q=a&b=\"<\xC3\xA9>'", 301, "/api/v1/query?q=a&b=\"<%c3%a9>'", kHtml,
     kNone,
     "<a href=\"/api/v1/query?q=a&amp;b=&#34;&lt;\xC3\xA9&gt;&#39;\">Moved Permanently</a>.\n\n"},
    // An absolute target is served by its path: the redirect never names its host.
    {"GET", "HTTP://example.com:8080/api/v1/query/?x=1", 301, "/api/v1/query?x=1", kHtml, kNone,
     "<a href=\"/api/v1/query?x=1\">Moved Permanently</a>.\n\n"},
    {"GET", "http://evil.example/Api/V1/Query?x=1", 301, "/api/v1/query?x=1", kHtml, kNone,
     "<a href=\"/api/v1/query?x=1\">Moved Permanently</a>.\n\n"},
    {"POST", "http://evil.example/api/v1/query_range/", 307, "/api/v1/query_range", kNone, kNone,
     ""},
    {"GET", "http://evil.example//api/v1/query", 301, "/api/v1/query", kHtml, kNone,
     "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
    // 404, plain text.
    {"GET", "/", 404, kNone, kText, kNone, "404 page not found\n"},
    {"GET", "/api/v1/queries", 404, kNone, kText, kNone, "404 page not found\n"},
    {"POST", "/", 404, kNone, kText, kNone, "404 page not found\n"},
    // No redirect for a method without routes.
    {"PUT", "/api/v1/query/", 404, kNone, kText, kNone, "404 page not found\n"},
    {"GET", "*", 404, kNone, kText, kNone, "404 page not found\n"},
    // 405 with Allow; HEAD is not GET.
    {"PUT", "/api/v1/query", 405, kNone, kText, kAllow, "Method Not Allowed\n"},
    {"DELETE", "/api/v1/query_range", 405, kNone, kText, kAllow, "Method Not Allowed\n"},
    {"HEAD", "/api/v1/query", 405, kNone, kText, kAllow, "Method Not Allowed\n"},
    {"FROB", "/api/v1/query", 405, kNone, kText, kAllow, "Method Not Allowed\n"},
    // Automatic OPTIONS on served paths only.
    {"OPTIONS", "/api/v1/query", 200, kNone, kNone, kAllow, ""},
    {"OPTIONS", "/api/v1/query/", 404, kNone, kText, kNone, "404 page not found\n"},
    {"OPTIONS", "/other", 404, kNone, kText, kNone, "404 page not found\n"},
};

TEST(Router, AnswersEveryShapeOfRequest) {
  Router router;
  AddQueryRoutes(router);
  // One router serves the whole table, and Route takes it as const, so the order of the rows does
  // not matter.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpResponse res = Route(router, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(Header(res, "Location"), c.location);
    EXPECT_EQ(Header(res, "Content-Type"), c.content_type);
    EXPECT_EQ(Header(res, "Allow"), c.allow);
    EXPECT_EQ(res.body(), c.body);
    // The plain-text answers are the 404s and 405s, and they must carry "nosniff". Redirects,
    // automatic OPTIONS answers and handler answers must not have the field at all.
    const bool plain = c.content_type == kText;
    EXPECT_EQ(Header(res, "X-Content-Type-Options"), plain ? "nosniff" : kNone);
  }
}

// Two paths with different methods show that Allow is built for each path: POST to "/a" must not
// be told of PUT, nor POST to "/b" of GET.
TEST(Router, AllowListsOnlyTheMethodsOfThatPath) {
  Router router;
  router.Handle(http::verb::get, "/a", Echo());
  router.Handle(http::verb::delete_, "/a", Echo());
  router.Handle(http::verb::options, "/a", Echo());  // never listed twice
  router.Handle(http::verb::put, "/b", Echo());

  HttpResponse res = Route(router, "POST", "/a");
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(Header(res, "Allow"), "GET, DELETE, OPTIONS");

  res = Route(router, "POST", "/b");
  EXPECT_EQ(Header(res, "Allow"), "PUT, OPTIONS");

  // A registered OPTIONS handler wins over the automatic answer.
  res = Route(router, "OPTIONS", "/a");
  // The automatic answer has an empty body, so the echoed text proves that the registered handler
  // ran.
  EXPECT_EQ(res.body(), "OPTIONS /a ?");
}

// The route is registered with a capital and a final "/", so Location has to come from the
// registered path and not from a lowercased or cleaned copy of the request.
TEST(Router, RedirectsToTheRegisteredSpellingAndNeverForConnect) {
  Router router;
  router.Handle(http::verb::get, "/Dir/", Echo());
  router.Handle(http::verb::connect, "/tunnel", Echo());

  HttpResponse res = Route(router, "GET", "/dir");  // case and a missing final "/"
  EXPECT_EQ(res.result_int(), 301);
  EXPECT_EQ(Header(res, "Location"), "/Dir/");

  res = Route(router, "GET", "/Dir");  // exact but for the slash
  EXPECT_EQ(Header(res, "Location"), "/Dir/");

  // This differs from a registered path only by the final "/", which for GET or POST would give a
  // redirect. For CONNECT it has to stay a plain 404.
  res = Route(router, "CONNECT", "/tunnel/");
  EXPECT_EQ(res.result_int(), 404);
}

TEST(Router, LaterRegistrationReplacesEarlier) {
  Router router;
  router.Handle(http::verb::get, "/x", Echo());
  router.Handle(http::verb::get, "/x",
                [](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
                  // Only the body is set, as the status of a new response is already 200. Echo
                  // would have written "GET /x ?", so the text tells which of the two handlers
                  // ran.
                  res.body() = "second";
                  co_return;
                });
  EXPECT_EQ(Route(router, "GET", "/x").body(), "second");
  // The replaced route must leave no trace: GET is listed once, not twice.
  EXPECT_EQ(Header(Route(router, "PUT", "/x"), "Allow"), "GET, OPTIONS");
}

// Many paths alike at their ends and in their lengths: each finds its own route, and paths
// that only resemble one (a byte changed, one more or less) find none.
TEST(Router, EachOfManyAlikePathsFindsItsOwnRoute) {
  Router r;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    // Gives paths such as "/p5/299/values", as 299 % 7 is 5. They are 12 to 14 characters long and
    // all end alike, so neither the length nor the ending is enough to tell them apart.
    paths.push_back("/p" + std::to_string(i % 7) + "/" + std::to_string(i) + "/values");
    r.Handle(http::verb::get, paths.back(), Echo());
  }
  r.Handle(http::verb::get, "", Echo());  // the empty path (of an absolute URL)
  for (const std::string& path : paths) {
    EXPECT_EQ(Route(r, "GET", path).body(), "GET " + path + " ?") << path;
    std::string changed = path;
    // Index 2 is the digit after "/p", so "/p5/299/values" becomes "/px/299/values", which is
    // never registered. None of the three near paths differs from a route just by case or a final
    // "/", so the answer is 404 and not a redirect.
    changed[2] = 'x';
    for (const std::string& near : {changed, path + "s", path.substr(0, path.size() - 1)}) {
      EXPECT_EQ(Route(r, "GET", near).result_int(), 404) << near;
    }
  }
  // The target has no path after its host, so the route for "" runs; the empty path leaves two
  // spaces in a row in the echoed body.
  EXPECT_EQ(Route(r, "GET", "http://host").body(), "GET  ?");
}

TEST(Router, SegmentRoutesMatchOneSegmentAfterTheExactRoutes) {
  Router router;
  router.HandleSegment(http::verb::get, "/api/v1/label/", "/values", Echo());
  // Registered after the segment route that also matches this path, and still expected to win:
  // exact routes come first whatever the order of registration.
  router.Handle(http::verb::get, "/api/v1/label/exact/values",
                [](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
                  res.body() = "exact";
                  co_return;
                });
  struct SegmentCase {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view body_or_location;
  };
  // The middle part must be exactly one segment: "a%2Fb" decodes to "a/b", which is two. Cleaning
  // does not rescue the dot and empty segments either, since "/api/v1/label//values" becomes
  // "/api/v1/label/values" and "/api/v1/label/../values" becomes "/api/v1/values", and neither is
  // a route.
  const SegmentCase cases[] = {
      {"GET", "/api/v1/label/job/values?match[]=up", 200,
       "GET /api/v1/label/job/values ?match[]=up"},
      // The segment is the decoded one; an escaped "/" makes two segments.
      {"GET", "/api/v1/label/a%20b/values", 200, "GET /api/v1/label/a b/values ?"},
      {"GET", "/api/v1/label/a%2Fb/values", 404, "404 page not found\n"},
      {"GET", "/api/v1/label/exact/values", 200, "exact"},
      // No empty segment and no dot segments: those are path navigation.
      {"GET", "/api/v1/label//values", 404, "404 page not found\n"},
      {"GET", "/api/v1/label/./values", 404, "404 page not found\n"},
      {"GET", "/api/v1/label/../values", 404, "404 page not found\n"},
      {"GET", "/api/v1/label/job/values/", 301, "/api/v1/label/job/values"},
      {"GET", "/api/v1/label/job/value", 404, "404 page not found\n"},
      {"POST", "/api/v1/label/job/values", 405, "Method Not Allowed\n"},
      {"OPTIONS", "/api/v1/label/job/values", 200, ""},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpResponse res = Route(router, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // A GET redirect also has an HTML body, so here the expected text is held against Location
    // instead.
    if (c.status == 301) {
      EXPECT_EQ(Header(res, "Location"), c.body_or_location);
    } else {
      EXPECT_EQ(res.body(), c.body_or_location);
    }
    // Paths matched by a segment route report their methods as exact ones do: the single GET
    // registered, plus OPTIONS.
    if (c.status == 405 || c.method == "OPTIONS") {
      EXPECT_EQ(Header(res, "Allow"), "GET, OPTIONS");
    }
  }
}

TEST(RequestContext, ParsesTargets) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query, origin;
    bool has_query;
  } cases[] = {
      {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20", "", true},
      {"/a%20b?", true, "/a b", "", "", true},
      {"/a#frag?q", true, "/a#frag", "q", "", true},
      {"//double/slash", true, "//double/slash", "", "", false},
      {"*", true, "*", "", "", false},
      {"http://h:1/p?q", true, "/p", "q", "http://h:1", true},
      {"Https://h", true, "", "", "https://h", false},
      {"http://h?q", true, "", "q", "http://h", true},
      {"foo", false, "", "", "", false},
      {"mailto:x", false, "", "", "", false},
      {"/bad%zz", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<RequestContext> ctx = RequestContext::FromTarget(c.target);
    // ASSERT ends the test on a mismatch, so below this line an empty context means a target that
    // was expected to fail, with nothing more to compare.
    ASSERT_EQ(ctx.has_value(), c.ok);
    if (!ctx) continue;
    EXPECT_EQ(ctx->path(), c.path);
    EXPECT_EQ(ctx->raw_query(), c.query);
    EXPECT_EQ(ctx->origin(), c.origin);
    EXPECT_EQ(ctx->has_query(), c.has_query);
  }
}

}  // namespace
}  // namespace platform
