// The road of a request on a query route, driven through the route table and
// apiHandler against the identity and Prometheus stand-ins on loopback.

#include <gtest/gtest.h>

#include <string>

#include "tests/cmd/scopegate/service_fixture.h"

namespace scopegate::testing {
namespace {

TEST(ApiHandler, CallersTheIdentityServiceDoesNotVouchForNeverReachPrometheus) {
  ServiceFixture f;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool asks_identity;
  };
  const Case cases[] = {
      {"no token", {}, false},
      {"empty token", {{"X-Auth-Token", ""}}, false},
      {"refused token", {{"X-Auth-Token", "expired"}}, true},
  };
  for (const Case& c : cases) {
    const size_t asked_before = f.IdentityRequests().size();
    Reply r = f.Get("/api/v1/query?query=up", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.content_type, "application/json") << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(f.IdentityRequests().size() - asked_before, c.asks_identity ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(f.UpstreamRequests().empty());
}

// The Basic challenge goes with a 401 only to a caller who sent Basic credentials, well
// formed or not; a failed exchange (500) and a token's refusal carry none.
TEST(ApiHandler, BasicChallengeOnlyOnA401ToBasicCredentials) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  ServiceFixture f({.keystone_address = closed});
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    const char* challenge;
  };
  const Case cases[] = {
      {"no credentials", {}, 401, ""},
      {"refused token", {{"X-Auth-Token", "expired"}}, 401, ""},
      {"Basic without a secret",
       {{"Authorization", "Basic YXBwLWlk"}},
       401,
       "Basic realm=\"scopegate\""},
      {"Basic without credentials", {{"Authorization", "basic"}}, 401, "Basic realm=\"scopegate\""},
      {"another scheme", {{"Authorization", "Bearer x"}}, 401, ""},
      {"refused token beside Basic",
       {{"X-Auth-Token", "expired"}, {"Authorization", "Basic YXBwLWlk"}},
       401,
       ""},
      {"Keystone unreachable", {{"Authorization", "Basic YXBwLWlkOnMzY3JldA=="}}, 500, ""},
  };
  for (const Case& c : cases) {
    Reply r = f.Get("/api/v1/query?query=up", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.www_authenticate, c.challenge) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
  EXPECT_TRUE(f.UpstreamRequests().empty());
}

TEST(ApiHandler, ForwardedQueryIsScopedAndAllProjectsIsGrantedToAdministratorsOnly) {
  ServiceFixture f;
  f.AnswerUpstream([](const Seen&) { return Answer(200, R"({"status":"success","data":1})"); });
  struct Case {
    const char* token;
    const char* target;
    const char* forwarded;
  };
  const Case cases[] = {
      // A member asking for all projects keeps its own; all_projects never travels.
      {"good", "/api/v1/query?query=up&time=1&all_projects=true",
       "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=1"},
      {"good", "/api/v1/query_range?step=60&query=rate(x%5B5m%5D)",
       "/api/v1/query_range?query=rate%28x%7Bproject_id%3D%22p1%22%7D%5B5m%5D%29&step=60"},
      // An administrator asking gets the expression as written; not asking, its project.
      {"admin", "/api/v1/query?query=up&all_projects=1", "/api/v1/query?query=up"},
      {"admin", "/api/v1/query?query=up", "/api/v1/query?query=up%7Bproject_id%3D%22adm%22%7D"},
  };
  for (const Case& c : cases) {
    const size_t before = f.UpstreamRequests().size();
    Reply r = f.Get(c.target, {{"X-Auth-Token", c.token}});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, R"({"status":"success","data":1})") << c.target;
    std::vector<Seen> seen = f.UpstreamRequests();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.forwarded) << c.token << " " << c.target;
    EXPECT_FALSE(seen.back().Has("x-auth-token")) << "the caller's credentials travelled";
  }
}

TEST(ApiHandler, PostBodyIsReadOnceForTheQueryAndAllProjects) {
  ServiceFixture f;
  Reply r =
      f.Fetch(http::verb::post, "/api/v1/query?query=ignored&time=5",
              {{"X-Auth-Token", "admin"}, {"Content-Type", "application/x-www-form-urlencoded"}},
              "query=sum(up)&all_projects=true");
  EXPECT_EQ(r.status, 200);
  std::vector<Seen> seen = f.UpstreamRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body's query wins and its all_projects is granted: the administrator's expression
  // goes unscoped; the body's own parameters are forwarded beside the URL's.
  EXPECT_EQ(seen[0].target, "/api/v1/query?query=sum%28up%29&time=5");
  EXPECT_EQ(seen[0].body, "");
}

TEST(ApiHandler, ValidatedCredentialsAreCachedAcrossRequests) {
  ServiceFixture f;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.Get("/api/v1/query?query=up", {{"X-Auth-Token", "good"}}).status, 200);
  }
  EXPECT_EQ(f.IdentityRequests().size(), 1u);
  EXPECT_EQ(f.UpstreamRequests().size(), 3u);
}

TEST(ApiHandler, PrometheusStatusIsRelayedAndAnUnparsableQueryIsNotSent) {
  ServiceFixture f;
  f.AnswerUpstream([](const Seen&) {
    return Answer(503, R"({"status":"error"})", {{"Content-Type", "application/json"}});
  });
  Reply relayed = f.Get("/api/v1/query?query=up", {{"X-Auth-Token", "good"}});
  EXPECT_EQ(relayed.status, 503);
  EXPECT_EQ(relayed.body, R"({"status":"error"})");

  Reply bad = f.Get("/api/v1/query?query=sum(", {{"X-Auth-Token", "good"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("errorType":"bad_data")"), std::string::npos) << bad.body;
  EXPECT_EQ(f.UpstreamRequests().size(), 1u);
}

TEST(ApiHandler, UnreachablePrometheusIsA500WithAnEmptyBody) {
  ServiceFixture f({.prometheus_address = "127.0.0.1:" + std::to_string(ClosedPort())});
  Reply r = f.Get("/api/v1/query?query=up", {{"X-Auth-Token", "good"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace scopegate::testing
