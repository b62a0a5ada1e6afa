// The Forwarder, driven from routes of the test's own (no authentication in front)
// against the Prometheus stand-in: the URL it sends, the two modes and their
// bounds, and what becomes of failures.

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/cmd/scopegate/service_fixture.h"
#include "tests/support/gzip.h"

namespace scopegate::testing {
namespace {

// GET /test/<name> forwards `params` to `upstream_path` in `mode` and answers with the
// outcome as apiHandler would.
void AddForwardRoute(platform::Router& router, Scopegate& service, const std::string& name,
                     std::string upstream_path, platform::Values params, ForwardMode mode) {
  router.Handle(http::verb::get, "/test/" + name,
                [&service, upstream_path, params, mode](
                    platform::HttpResponse& res, platform::HttpRequest& req,
                    platform::RequestContext& ctx) -> boost::asio::awaitable<void> {
                  ApiRequest request(req, ctx);
                  apiFuncResult result =
                      co_await service.forwarder().Forward(request, upstream_path, params, mode);
                  if (result.err) {
                    Scopegate::respondError(res, *result.err);
                  } else {
                    Scopegate::respond(res, result.status, std::move(result.data));
                  }
                });
}

void AddRoutes(platform::Router& router, Scopegate& service) {
  AddForwardRoute(router, service, "encoded", "/api/v1/series",
                  {{"match[]", {"up{a=\"b c\"}", "x"}}, {"end", {"9"}}, {"empty", {""}}},
                  ForwardMode::kStream);
  AddForwardRoute(router, service, "buffered", "/api/v1/big", {}, ForwardMode::kBuffered);
  AddForwardRoute(router, service, "stream", "/api/v1/big", {}, ForwardMode::kStream);
  AddForwardRoute(router, service, "long-target", "/api/v1/query",
                  {{"query", {std::string(kForwardTargetLimit, 'a')}}}, ForwardMode::kStream);
}

TEST(Forwarder, SendsTheParametersInNameOrderToTheJoinedPathWithoutTheCallersHeaders) {
  ServiceFixture f({.extra_routes = AddRoutes});
  Reply r = f.Get("/test/encoded", {{"X-Auth-Token", "secret"}, {"Cookie", "session=s"}});
  EXPECT_EQ(r.status, 200);
  std::vector<Seen> seen = f.UpstreamRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/api/v1/series?empty=&end=9&match%5B%5D=up%7Ba%3D%22b+c%22%7D&match%5B%5D=x");
  EXPECT_FALSE(seen[0].Has("x-auth-token"));
  EXPECT_FALSE(seen[0].Has("cookie"));
  EXPECT_EQ(seen[0].body, "");
}

TEST(Forwarder, EndpointPathPrefixesTheUpstreamPath) {
  // The stand-in of one fixture serves as the Prometheus of another, under a path.
  ServiceFixture backing;
  const std::string address = backing.service().forwarder().endpoint().host + "/prom//";
  ServiceFixture f({.prometheus_address = address, .extra_routes = AddRoutes});
  EXPECT_EQ(f.service().forwarder().endpoint().path, "/prom");
  EXPECT_EQ(f.Get("/test/stream").status, 200);
  ASSERT_EQ(backing.UpstreamRequests().size(), 1u);
  EXPECT_EQ(backing.UpstreamRequests()[0].target, "/prom/api/v1/big");
}

TEST(Forwarder, LongAnswersAreStreamedWholeAndBufferedOnesAreBounded) {
  ServiceFixture f({.extra_routes = AddRoutes});
  // Past the whole-answer limit of a stream, and past the buffered limit.
  const std::string big(kForwardBufferLimit + 1, 'x');
  f.AnswerUpstream([&big](const Seen&) {
    return Answer(404, big, {{"Content-Type", "text/plain"}});
  });
  Reply streamed = f.Get("/test/stream");
  EXPECT_EQ(streamed.status, 404);
  EXPECT_EQ(streamed.content_type, "text/plain");
  EXPECT_EQ(streamed.body.size(), big.size());
  EXPECT_TRUE(streamed.body == big) << "the streamed body differs";

  Reply buffered = f.Get("/test/buffered");
  EXPECT_EQ(buffered.status, 500);
  EXPECT_EQ(buffered.body, "");
}

using platform::testing::Gzip;

// However the body arrives (with the head, after it, compressed so that what came with the
// head inflates past the whole-answer limit), a streamed forward relays all of it, once.
TEST(Forwarder, AnswersAreRelayedWholeHoweverTheirBodyArrives) {
  ServiceFixture f({.extra_routes = AddRoutes});
  std::string long_text;
  for (int i = 0; long_text.size() < 600 * 1024; ++i) long_text += std::to_string(i) + ",";
  // Compresses to a few KiB: all of it comes with the head.
  std::string repeated;
  while (repeated.size() < 600 * 1024) repeated += "abcdefgh,";
  const std::string gz = Gzip(repeated);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  struct Case {
    const char* name;
    std::string first, later;  // written at once, and after a pause
    std::string body;          // what the caller gets
  } cases[] = {
      {"with the head", head + "5\r\n\r\nshort", "", "short"},
      {"after the head", head + "5\r\n\r\n", "later", "later"},
      {"past the limit, after the head",
       head + std::to_string(long_text.size()) + "\r\n\r\n" + long_text.substr(0, 100),
       long_text.substr(100), long_text},
      {"inflated past the limit with the head",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
       "Content-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz,
       "", repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.HandleUpstream([&c](const Seen&, platform::testing::Exchange& ex) {
      ex.Write(c.first);
      if (c.later.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ex.Write(c.later);
    });
    Reply r = f.Get("/test/stream");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body) << "the relayed body differs";
  }
}

TEST(Forwarder, AnAnswerCutShortIsA500WhenBuffered) {
  ServiceFixture f({.extra_routes = AddRoutes});
  f.HandleUpstream([](const Seen&, platform::testing::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    ex.WaitForClose(std::chrono::milliseconds(50));  // then the connection closes
  });
  Reply r = f.Get("/test/buffered");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST(Forwarder, TargetPrometheusCannotReadIsRefusedWithoutSending) {
  ServiceFixture f({.extra_routes = AddRoutes});
  Reply r = f.Get("/test/long-target");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("errorType":"bad_data")"), std::string::npos);
  EXPECT_NE(r.body.find("exceeds the upstream's limit"), std::string::npos) << r.body;
  EXPECT_TRUE(f.UpstreamRequests().empty());
}

}  // namespace
}  // namespace scopegate::testing
