// The HTTP client choosing its proxy from the process environment. The proxied destination
// is a name pinned to 127.0.0.1, so that a request that wrongly goes direct still stays on
// this machine, and is seen by the origin server instead of the proxy.

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/client/curl_client.h"
#include "tests/support/client_env.h"
#include "tests/support/client_run.h"
#include "tests/support/client_test_server.h"

namespace platform {
namespace {

using platform::testing::Answer;
using platform::testing::Exchange;
using platform::testing::ScopedEnv;
using platform::testing::Seen;
using platform::testing::SendOnce;
using platform::testing::TestServer;
namespace asio = boost::asio;

// Two local servers give different answers, so the response body alone shows which route a request
// took: "direct" from the origin, or "proxy " plus the request target the proxy received.
class ClientProxyEnvTest : public ::testing::Test {
 protected:
  CurlClientOptions Options(bool from_environment) {
    CurlClientOptions o;
    o.proxy_from_environment = from_environment;
    o.resolve = {"upstream.test:" + std::to_string(origin_.port()) + ":127.0.0.1"};
    return o;
  }
  std::string Upstream(const char* path) {
    return "http://upstream.test:" + std::to_string(origin_.port()) + path;
  }
  // Folds all outcomes into one string, so a missing result or a transport error shows up as text
  // in the failed comparison.
  std::string Body(CurlClient& client, const std::string& url) {
    auto r = SendOnce(ioc_, client, ClientRequest{"GET", url, {}});
    if (!r) return "<no end>";
    return r->has_value() ? (*r)->body : r->error().message();
  }

  asio::io_context ioc_;
  TestServer origin_{[](const Seen&, Exchange& ex) { ex.Write(Answer(200, "direct")); }};
  // A plain HTTP request sent through a proxy names the full URL in its request line, so the
  // target echoed here equals Upstream(path), not just the path.
  TestServer proxy_{
      [](const Seen& s, Exchange& ex) { ex.Write(Answer(200, "proxy " + s.target)); }};
  ScopedEnv env_;
};

TEST_F(ClientProxyEnvTest, HttpProxyCarriesRemoteDestinationsOnly) {
  // Both spellings are cleared so that inherited settings can't change the route. REQUEST_METHOD
  // must be unset too, because together with HTTP_PROXY it makes requests fail.
  env_.Set("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str())
      .Set("http_proxy", nullptr)
      .Set("NO_PROXY", nullptr)
      .Set("no_proxy", nullptr)
      .Set("REQUEST_METHOD", nullptr);
  CurlClient client(Options(true));
  EXPECT_EQ(Body(client, Upstream("/q")), "proxy " + Upstream("/q"));
  // Loopback destinations skip the proxy, by address or as localhost, even with no NO_PROXY list.
  EXPECT_EQ(Body(client, origin_.Url("/q")), "direct");
  EXPECT_EQ(Body(client, origin_.Url("/q", "localhost")), "direct");

  // The environment was read at the first request, once.
  env_.Set("HTTP_PROXY", nullptr);
  EXPECT_EQ(Body(client, Upstream("/again")), "proxy " + Upstream("/again"));

  CurlClient never(Options(false));
  // The proxy is set again before the first request, so "direct" can only come from the option
  // being off.
  env_.Set("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str());
  EXPECT_EQ(Body(never, Upstream("/q")), "direct");
}

TEST_F(ClientProxyEnvTest, NoProxyListGoesDirect) {
  env_.Set("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy_.port())).c_str())
      .Set("NO_PROXY", "other.example, upstream.test")
      .Set("REQUEST_METHOD", nullptr);
  CurlClient client(Options(true));
  EXPECT_EQ(Body(client, Upstream("/q")), "direct");
  EXPECT_TRUE(proxy_.Requests().empty());
}

TEST_F(ClientProxyEnvTest, CgiEnvironmentWithProxyFailsEveryRequest) {
  env_.Set("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str())
      .Set("NO_PROXY", nullptr)
      .Set("REQUEST_METHOD", "GET");
  CurlClient client(Options(true));
  EXPECT_EQ(Body(client, Upstream("/q")),
            "Get \"" + Upstream("/q") + "\": refusing to use HTTP_PROXY value in CGI environment");
  // The loopback URL fails as well, although it would not have used the proxy.
  EXPECT_EQ(Body(client, origin_.Url("/q")), "Get \"" + origin_.Url("/q") +
                                                 "\": refusing to use HTTP_PROXY value in CGI "
                                                 "environment");
  // Neither server saw a request, so the refusal comes before anything is sent.
  EXPECT_TRUE(proxy_.Requests().empty());
  EXPECT_TRUE(origin_.Requests().empty());
}

}  // namespace
}  // namespace platform
