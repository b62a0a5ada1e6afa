// Scopegate::authenticate and its twin TryAuthenticate, driven from a route of
// the test's own that answers with the authResult, against the identity stand-in.

#include <gtest/gtest.h>

#include <string>

#include "tests/cmd/scopegate/service_fixture.h"

namespace scopegate::testing {
namespace {

// Answers "project <id>" or "error <code>", then " now" when TryAuthenticate settled it
// or " awaited" when authenticate had to run.
void AddAuthRoute(platform::Router& router, Scopegate& service) {
  router.Handle(http::verb::get, "/test/auth",
                [&service](platform::HttpResponse& res, platform::HttpRequest& req,
                           platform::RequestContext& ctx) -> boost::asio::awaitable<void> {
                  ApiRequest request(req, ctx);
                  authResult auth;
                  std::string how = " now";
                  if (std::optional<authResult> settled = service.TryAuthenticate(request)) {
                    auth = std::move(*settled);
                  } else {
                    how = " awaited";
                    auth = co_await service.authenticate(request);
                  }
                  res.result(http::status::ok);
                  res.body() = (auth.err ? "error " + std::to_string(auth.err->code)
                                         : "project " + auth.projectId) +
                               how;
                  res.prepare_payload();
                });
}

ServiceFixture::Options WithAuthRoute(ServiceFixture::Options options = {}) {
  options.extra_routes = AddAuthRoute;
  return options;
}

TEST(Authenticate, OutcomesAndWhetherTheyNeededToWait) {
  ServiceFixture f(WithAuthRoute());
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    const char* want;
  };
  const Case cases[] = {
      {"/test/auth", {}, "error 401 now"},
      {"/test/auth", {{"x-auth-token", "expired"}}, "error 401 awaited"},
      {"/test/auth", {{"X-Auth-Token", "good"}}, "project p1 awaited"},
      // Now cached: settled from the header alone.
      {"/test/auth", {{"X-Auth-Token", "good"}}, "project p1 now"},
      // The cached identity is the member's; asking for all projects changes nothing.
      {"/test/auth?all_projects=true", {{"X-Auth-Token", "good"}}, "project p1 now"},
      // The administrator's grant is the request's own, not the cache's.
      {"/test/auth?all_projects=true", {{"X-Auth-Token", "admin"}}, "project  awaited"},
      {"/test/auth", {{"X-Auth-Token", "admin"}}, "project adm now"},
      {"/test/auth?all_projects=yes", {{"X-Auth-Token", "admin"}}, "project adm now"},
  };
  for (const Case& c : cases) {
    Reply r = f.Get(c.target, c.headers);
    EXPECT_EQ(r.body, c.want) << c.target;
  }
  // "expired" once, "good" once, "admin" once.
  EXPECT_EQ(f.IdentityRequests().size(), 3u);
}

TEST(Authenticate, SessionCookieSelectedByXSessionIdIsSentAsSession) {
  ServiceFixture f(WithAuthRoute());
  const std::string cookies = "session4=abc; session=xyz";
  EXPECT_EQ(
      f.Get("/test/auth", {{"X-Auth-Token", "good"}, {"X-Session-Id", "42"}, {"Cookie", cookies}})
          .body,
      "project p1 awaited");
  // Another cookie value is other credentials: validated again.
  EXPECT_EQ(f.Get("/test/auth", {{"X-Auth-Token", "good"}, {"Cookie", cookies}}).body,
            "project p1 awaited");
  std::vector<Seen> seen = f.IdentityRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Get("cookie"), "session=abc");
  EXPECT_EQ(seen[1].Get("cookie"), "session=xyz");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "/whoami");
    EXPECT_EQ(s.Get("x-auth-token"), "good");
    EXPECT_EQ(s.Get("x-subject-token"), "good");
  }
}

TEST(Authenticate, NoAnswerFromTheIdentityEndpointIsA500AndNothingIsCached) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  ServiceFixture f(WithAuthRoute(
      {.backend_auth_url = "http://" + closed + "/whoami", .keystone_address = closed}));
  // 100 bytes take the backend path, 101 the Keystone path; neither endpoint answers.
  for (size_t length : {size_t{4}, size_t{100}, size_t{101}}) {
    const std::map<std::string, std::string> token = {{"X-Auth-Token", std::string(length, 't')}};
    EXPECT_EQ(f.Get("/test/auth", token).body, "error 500 awaited") << length;
    EXPECT_EQ(f.Get("/test/auth", token).body, "error 500 awaited") << length << ", again";
  }
}

TEST(Authenticate, TokensLongerThan100BytesAreNotSentToTheBackend) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  ServiceFixture f(WithAuthRoute({.keystone_address = closed}));
  EXPECT_EQ(f.Get("/test/auth", {{"X-Auth-Token", std::string(100, 't')}}).body,
            "error 401 awaited");
  EXPECT_EQ(f.Get("/test/auth", {{"X-Auth-Token", std::string(101, 't')}}).body,
            "error 500 awaited");
  ASSERT_EQ(f.IdentityRequests().size(), 1u);
  EXPECT_EQ(f.IdentityRequests()[0].Get("x-auth-token").size(), 100u);
}

// Without a token, a Basic application credential takes Keystone's token issuing: a
// well-formed one needs the exchange (here with a Keystone that does not answer), any other
// Authorization is refused at once. A token keeps its precedence over Authorization.
TEST(Authenticate, BasicCredentialsAreExchangedAtKeystoneOnlyWithoutAToken) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  ServiceFixture f(WithAuthRoute({.keystone_address = closed}));
  struct Case {
    std::map<std::string, std::string> headers;
    const char* want;
  };
  const Case cases[] = {
      // base64("app-id:s3cret")
      {{{"Authorization", "Basic YXBwLWlkOnMzY3JldA=="}}, "error 500 awaited"},
      {{{"Authorization", "Basic YXBwLWlkOnMzY3JldA=="}, {"X-Auth-Token", ""}},
       "error 500 awaited"},
      {{{"Authorization", "Basic YXBwLWlk"}}, "error 401 now"},  // "app-id": no secret
      {{{"Authorization", "Basic"}}, "error 401 now"},
      {{{"Authorization", "Bearer YXBwLWlkOnMzY3JldA=="}}, "error 401 now"},
      {{{"Authorization", "Basic YXBwLWlkOnMzY3JldA=="}, {"X-Auth-Token", "good"}},
       "project p1 awaited"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.headers) name += k + ": " + v + "; ";
    EXPECT_EQ(f.Get("/test/auth", c.headers).body, c.want) << name;
  }
  // Only the token went to the backend endpoint; no credential did.
  ASSERT_EQ(f.IdentityRequests().size(), 1u);
  EXPECT_EQ(f.IdentityRequests()[0].Get("x-auth-token"), "good");
  EXPECT_FALSE(f.IdentityRequests()[0].Has("authorization"));
}

}  // namespace
}  // namespace scopegate::testing
