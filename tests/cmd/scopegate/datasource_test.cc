// The data-source operations behind apiHandler, against the Prometheus stand-in:
// what each forwards for a confined caller and for the all-projects scope, and
// how the metadata answer is confined.

#include <gtest/gtest.h>

#include <string>

#include "tests/cmd/scopegate/service_fixture.h"

namespace scopegate::testing {
namespace {

const std::map<std::string, std::string> kMember = {{"X-Auth-Token", "good"}};
const std::map<std::string, std::string> kAdmin = {{"X-Auth-Token", "admin"}};

TEST(DataSource, SelectorsAreScopedToTheCallersProject) {
  ServiceFixture f;
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    const char* forwarded;
  };
  const Case cases[] = {
      {"/api/v1/series?match[]=up&match[]=%7Bjob%3D%22a%22%7D&all_projects=1", kMember,
       "/api/v1/series?match%5B%5D=up%7Bproject_id%3D%22p1%22%7D&match%5B%5D=%7Bjob%3D%22a%22%2C"
       "project_id%3D%22p1%22%7D"},
      // No match[]: the series route leaves it to Prometheus, the label routes select the
      // project's series.
      {"/api/v1/series?start=1", kMember, "/api/v1/series?start=1"},
      {"/api/v1/labels", kMember, "/api/v1/labels?match%5B%5D=%7Bproject_id%3D%22p1%22%7D"},
      {"/api/v1/label/job/values", kMember,
       "/api/v1/label/job/values?match%5B%5D=%7Bproject_id%3D%22p1%22%7D"},
      {"/api/v1/query_exemplars?query=up", kMember,
       "/api/v1/query_exemplars?query=up%7Bproject_id%3D%22p1%22%7D"},
      // The all-projects scope adds nothing.
      {"/api/v1/labels?all_projects=true", kAdmin, "/api/v1/labels"},
      {"/api/v1/series?match[]=up&all_projects=true", kAdmin, "/api/v1/series?match%5B%5D=up"},
      {"/api/v1/status/buildinfo", kMember, "/api/v1/status/buildinfo"},
  };
  for (const Case& c : cases) {
    const size_t before = f.UpstreamRequests().size();
    Reply r = f.Get(c.target, c.headers);
    EXPECT_EQ(r.status, 200) << c.target;
    std::vector<Seen> seen = f.UpstreamRequests();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    EXPECT_EQ(seen.back().target, c.forwarded) << c.target;
  }
}

TEST(DataSource, ABadMatcherIsRefusedWithoutForwarding) {
  ServiceFixture f;
  for (const char* target : {"/api/v1/series?match[]=rate(up%5B5m%5D)",
                             "/api/v1/labels?match[]=%7B", "/api/v1/metadata?limit=x"}) {
    Reply r = f.Get(target, kMember);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(r.body.find(R"("errorType":"bad_data")"), std::string::npos) << target << r.body;
  }
  EXPECT_TRUE(f.UpstreamRequests().empty());
}

TEST(DataSource, MetadataIsConfinedToTheProjectsMetricNamesAndLimitedAfterwards) {
  ServiceFixture f;
  f.AnswerUpstream([](const Seen& seen) {
    if (seen.target.starts_with("/api/v1/label/__name__/values")) {
      return Answer(200, R"({"status":"success","data":["a","c"]})");
    }
    return Answer(200, R"({"status":"success","data":{"a":[{"type":"counter"}],)"
                       R"("b":[{"type":"gauge"}],"c":[{"type":"gauge"}]}})");
  });
  Reply confined = f.Get("/api/v1/metadata", kMember);
  EXPECT_EQ(confined.status, 200);
  EXPECT_NE(confined.body.find(R"("a")"), std::string::npos) << confined.body;
  EXPECT_NE(confined.body.find(R"("c")"), std::string::npos) << confined.body;
  EXPECT_EQ(confined.body.find(R"("b")"), std::string::npos) << confined.body;

  std::vector<Seen> seen = f.UpstreamRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/api/v1/label/__name__/values?match%5B%5D=%7Bproject_id%3D%22p1%22%7D");
  EXPECT_EQ(seen[1].target, "/api/v1/metadata");

  // The limit counts the project's metrics, not Prometheus's, and is not forwarded.
  Reply limited = f.Get("/api/v1/metadata?limit=1", kMember);
  EXPECT_EQ(limited.status, 200);
  EXPECT_EQ(limited.body.find(R"("c")"), std::string::npos) << limited.body;
  EXPECT_NE(limited.body.find(R"("a")"), std::string::npos) << limited.body;
  EXPECT_EQ(f.UpstreamRequests().back().target, "/api/v1/metadata");

  // All projects: relayed as Prometheus gave it.
  Reply all = f.Get("/api/v1/metadata?all_projects=true", kAdmin);
  EXPECT_NE(all.body.find(R"("b")"), std::string::npos) << all.body;
}

}  // namespace
}  // namespace scopegate::testing
