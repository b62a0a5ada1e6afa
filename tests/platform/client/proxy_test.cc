// The proxy rule, decided from a given environment.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/client/proxy.h"

namespace platform {
namespace {

// Builds a rule from a map that stands in for the process environment. A name missing from the map
// gives nullptr, as getenv does for an unset variable, while a name mapped to "" gives an empty
// string, so both states can be tested.
ProxyRule RuleFrom(std::map<std::string, std::string> vars) {
  // The pointers handed out here point into the strings of vars, which die when RuleFrom returns,
  // so what the rule keeps must be copied before then.
  return ProxyRule(ReadProxyEnvironment([&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }));
}

// HTTP_PROXY is set but empty, so the lookup goes on to http_proxy and finds "lower:1". NO_PROXY
// has text, so no_proxy is not used. The nullptr for the request method becomes an empty string.
TEST(ProxyEnvironmentTest, UpperCaseWinsAndEmptyCountsAsUnset) {
  ProxyEnvironment env = ReadProxyEnvironment([](const char* name) -> const char* {
    std::string n = name;
    if (n == "HTTP_PROXY") return "";
    if (n == "http_proxy") return "lower:1";
    if (n == "NO_PROXY") return "upper.example";
    if (n == "no_proxy") return "lower.example";
    return nullptr;
  });
  EXPECT_EQ(env.http_proxy, "lower:1");
  EXPECT_EQ(env.no_proxy, "upper.example");
  EXPECT_EQ(env.request_method, "");
}

TEST(ProxyRuleTest, Table) {
  const std::string no_proxy_list =
      " Example.COM, .sub.test ,*.star.test, 10.1.0.0/16, 192.168.7.7, [2001:db8::1]:8080,"
      "fd00::/8, ported.test:9090, 172.16.0.1:81, bad/99,,";
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    bool proxied;
  } cases[] = {
      // Plain destinations go through the proxy; https never does.
      {"http", "prometheus.internal", "", true},
      {"https", "prometheus.internal", "", false},
      // Always direct: localhost and every loopback address.
      {"http", "localhost", "9090", false},
      {"http", "LOCALHOST", "9090", false},
      {"http", "127.0.0.1", "9090", false},
      {"http", "127.200.3.4", "", false},
      {"http", "::1", "9090", false},
      {"http", "::ffff:127.0.0.1", "9090", false},
      // A name matches itself and its subdomains, in any letter case.
      {"http", "example.com", "", false},
      {"http", "api.example.com", "", false},
      {"http", "notexample.com", "", true},
      // A leading "." or "*." matches subdomains only.
      {"http", "sub.test", "", true},
      {"http", "a.sub.test", "", false},
      {"http", "star.test", "", true},
      {"http", "a.star.test", "", false},
      // Addresses and ranges.
      {"http", "10.1.200.3", "", false},
      {"http", "10.2.0.1", "", true},
      {"http", "192.168.7.7", "", false},
      {"http", "192.168.7.8", "", true},
      {"http", "fd12::5", "", false},
      {"http", "fe80::1", "", true},
      // Entries with a port match that port only; no port means the scheme's default.
      {"http", "2001:db8::1", "8080", false},
      {"http", "2001:db8::1", "", true},
      {"http", "ported.test", "9090", false},
      {"http", "ported.test", "9091", true},
      {"http", "172.16.0.1", "81", false},
      {"http", "172.16.0.1", "", true},
  };
  ProxyRule rule = RuleFrom({{"HTTP_PROXY", "proxy.internal:3128"}, {"NO_PROXY", no_proxy_list}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + ":" + c.port);
    Result<std::string> d = rule.For(c.scheme, c.host, c.port);
    ASSERT_TRUE(d) << d.error().message();
    // A direct connection is a successful result holding an empty string, not an error.
    EXPECT_EQ(*d, c.proxied ? "http://proxy.internal:3128" : "");
  }
}

// The star works from any place in the list, here after "foo", and covers names and addresses
// alike.
TEST(ProxyRuleTest, StarBypassesEverything) {
  ProxyRule rule = RuleFrom({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "foo, *"}});
  EXPECT_EQ(rule.For("http", "anything.example", "").value(), "");
  EXPECT_EQ(rule.For("http", "8.8.8.8", "80").value(), "");
}

TEST(ProxyRuleTest, ProxyValueKeepsKnownSchemes) {
  struct Case {
    const char* value;
    const char* proxy;
  } cases[] = {{"http://p:1", "http://p:1"},
               {"https://p:1", "https://p:1"},
               {"socks5://p:1", "socks5://p:1"},
               {"p:3128", "http://p:3128"},
               {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RuleFrom({{"HTTP_PROXY", c.value}}).For("http", "remote.example", "").value(),
              c.proxy);
  }
}

TEST(ProxyRuleTest, CgiEnvironmentRefusesEveryRequestOnlyWhenAProxyIsSet) {
  ProxyRule cgi = RuleFrom({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}});
  for (const char* host : {"remote.example", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<std::string> d = cgi.For("http", host, "");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "refusing to use HTTP_PROXY value in CGI environment");
  }
  // Without a proxy value there is nothing to refuse, and the request goes direct.
  Result<std::string> no_proxy_set =
      RuleFrom({{"REQUEST_METHOD", "GET"}}).For("http", "r.example", "");
  ASSERT_TRUE(no_proxy_set);
  EXPECT_EQ(*no_proxy_set, "");
  // An empty REQUEST_METHOD counts as unset, so the proxy is used as usual.
  Result<std::string> empty_method =
      RuleFrom({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}).For("http", "r.example", "");
  ASSERT_TRUE(empty_method);
  EXPECT_EQ(*empty_method, "http://p:1");
}

TEST(ProxyRuleTest, DefaultRuleNeverProxies) {
  Result<std::string> d = ProxyRule().For("http", "remote.example", "");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "");
}

}  // namespace
}  // namespace platform
