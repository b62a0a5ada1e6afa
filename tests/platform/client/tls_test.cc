// https through the HTTP client, with a throwaway CA made by openssl for this run, which the
// system does not trust.

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/client/curl_client.h"
#include "platform/client/pooled_client.h"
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
using platform::testing::TlsFiles;
using ::testing::StartsWith;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The certificate files are made once and shared by the tests of the suite, while ioc_ is new for
// each test because gtest builds a fresh fixture object every time.
class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/client_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    cert_dir = new std::string(pattern);
    // A CA, and a certificate for 127.0.0.1 (and no other name) that it signs.
    std::string script = "cd " + *cert_dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                         " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=scopegate-test-ca"
                         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                         " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
                         "extendedKeyUsage=serverAuth\\n' > ext.cnf"
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                         " -CAcreateserial -days 2 -out server.pem -extfile ext.cnf"
                         " && mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir"
                         " ) > " +
                         *cert_dir + "/openssl.log 2>&1";
    // Closes the group whose ")" is already in the script. Without the parentheses the redirection
    // would apply to the last command only, and the output of the earlier ones would miss the log.
    script = "( " + script;
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl failed, see " << *cert_dir;
  }
  static void TearDownTestSuite() {
    // cert_dir stays null when mkdtemp failed, and then there is no directory to remove.
    if (cert_dir != nullptr) fs::remove_all(*cert_dir);
    delete cert_dir;
    cert_dir = nullptr;
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences cert_dir.
  static std::string Path(const char* name) { return *cert_dir + "/" + name; }
  static TlsFiles Files() { return TlsFiles{Path("server.pem"), Path("server.key")}; }

  static std::string* cert_dir;
  asio::io_context ioc_;
};

std::string* ClientTlsTest::cert_dir = nullptr;

TEST_F(ClientTlsTest, CertificateFromAnUntrustedCaFails) {
  ScopedEnv env;
  // Clearing both variables keeps a CA configured on the developer's machine from changing the
  // outcome.
  env.Set("SSL_CERT_FILE", nullptr).Set("SSL_CERT_DIR", nullptr);
  TlsFiles files = Files();
  TestServer server([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "secret")); }, &files);
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client, ClientRequest{"GET", server.Url("/v3/auth/tokens"), {}});
  ASSERT_TRUE(r);
  // The result has two layers: r itself is checked first, then r->has_value() tells whether the
  // exchange succeeded.
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(r->error().message(), StartsWith("Get \"" + server.Url("/v3/auth/tokens") + "\": "));
  // The handshake fails before any HTTP is sent, so the handler never sees the request.
  EXPECT_TRUE(server.Requests().empty());
}

// Each row sets one variable and clears the other, so success can only come from the one under
// test. The directory form relies on the hash-named links made by "openssl rehash", by which
// OpenSSL looks up a CA.
TEST_F(ClientTlsTest, CaNamedBySslCertFileOrDirIsTrusted) {
  TlsFiles files = Files();
  TestServer server([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "trusted")); }, &files);
  struct Case {
    const char* file;
    const char* dir;
  } cases[] = {{"ca.pem", nullptr}, {nullptr, "cadir"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : c.dir);
    ScopedEnv env;
    // The strings returned by Path live until the end of this chained statement, so their pointers
    // are good for both Set calls but not afterwards.
    env.Set("SSL_CERT_FILE", c.file ? Path(c.file).c_str() : nullptr)
        .Set("SSL_CERT_DIR", c.dir ? Path(c.dir).c_str() : nullptr);
    // Made anew for each row, after the variables are set, so that no row can lean on a connection
    // opened by the one before.
    CurlClient client(CurlClientOptions{});
    auto r = SendOnce(ioc_, client, ClientRequest{"GET", server.Url("/"), {}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->status, 200);
    EXPECT_EQ((*r)->body, "trusted");
  }
}

TEST_F(ClientTlsTest, HostNameMustMatchTheCertificate) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Path("ca.pem").c_str());
  TlsFiles files = Files();
  TestServer server([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "secret")); }, &files);
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client, ClientRequest{"GET", server.Url("/"), {}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  // The certificate names 127.0.0.1 only.
  r = SendOnce(ioc_, client, ClientRequest{"GET", server.Url("/", "localhost"), {}});
  ASSERT_TRUE(r);
  // The streamed body is evaluated only when the expectation fails, which is when there is a value
  // to read.
  EXPECT_FALSE(r->has_value()) << (*r)->body;
  EXPECT_THAT(r->error().message(), StartsWith("Get \"" + server.Url("/", "localhost") + "\": "));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The chain is /up to /down on the https server, then /landing on the plain one. The first hop
// shows that a Referer is normally sent, so its absence on the last hop means something.
TEST_F(ClientTlsTest, RedirectFromHttpsToHttpSendsNoReferer) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Path("ca.pem").c_str());
  TestServer plain([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "plain")); });
  TlsFiles files = Files();
  // The handler holds this string by reference, so it is declared before the server and outlives
  // it.
  std::string target = plain.Url("/landing");
  TestServer secure(
      [&target](const Seen& s, Exchange& ex) {
        if (s.target == "/down") {
          ex.Write(Answer(302, "", {{"Location", target}}));
        } else {
          ex.Write(Answer(302, "", {{"Location", "/down"}}));
        }
      },
      &files);
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client, ClientRequest{"GET", secure.Url("/up"), {}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, "plain");
  auto secure_seen = secure.Requests();
  ASSERT_EQ(secure_seen.size(), 2u);
  EXPECT_EQ(secure_seen[1].Get("referer"), secure.Url("/up"));  // https to https keeps it
  auto plain_seen = plain.Requests();
  ASSERT_EQ(plain_seen.size(), 1u);
  EXPECT_FALSE(plain_seen[0].Has("referer"));
}

// Credentials are not shown in the clear: a redirect from https to http drops them even on
// the same host, and they stay dropped when the chain comes back to https.
TEST_F(ClientTlsTest, RedirectFromHttpsToHttpDropsCredentials) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Path("ca.pem").c_str());
  TlsFiles files = Files();
  std::string back;  // the https server's final URL, set once it listens
  // Each server needs the other's URL. This handler captures back by reference and reads it only
  // when a request arrives, so the string can be filled in later.
  TestServer plain([&back](const Seen&, Exchange& ex) {
    ex.Write(Answer(302, "", {{"Location", back}}));
  });
  std::string down = plain.Url("/plain");
  TestServer secure(
      [&down](const Seen& s, Exchange& ex) {
        if (s.target == "/up") {
          ex.Write(Answer(302, "", {{"Location", down}}));
        } else {
          ex.Write(Answer(200, "end"));
        }
      },
      &files);
  // Must be set before the client sends anything, or the plain server would redirect to an empty
  // Location. The chain is then /up, /plain, /end.
  back = secure.Url("/end");
  const std::vector<std::string> credentials = {"X-Auth-Token", "X-Subject-Token", "Authorization",
                                                "Cookie"};
  CurlClientOptions options;
  // Names the headers to be dropped. X-Other is not among them and has to survive all three hops.
  options.credential_headers = credentials;
  CurlClient client(options);
  ClientRequest request{"GET", secure.Url("/up"), {}};
  for (const std::string& name : credentials) request.headers.push_back({name, "secret"});
  request.headers.push_back({"X-Other", "kept"});
  auto r = SendOnce(ioc_, client, std::move(request));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, "end");
  auto secure_seen = secure.Requests();
  auto plain_seen = plain.Requests();
  ASSERT_EQ(secure_seen.size(), 2u);
  ASSERT_EQ(plain_seen.size(), 1u);
  for (const std::string& name : credentials) {
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Shows that the credentials were sent at first; otherwise their absence in the later requests
    // would prove nothing.
    EXPECT_EQ(secure_seen[0].Get(lower), "secret") << name;
    EXPECT_FALSE(plain_seen[0].Has(lower)) << name;
    EXPECT_FALSE(secure_seen[1].Has(lower)) << name;
  }
  EXPECT_EQ(plain_seen[0].Get("x-other"), "kept");
  EXPECT_EQ(secure_seen[1].Get("x-other"), "kept");
}

// The pooled client does not speak TLS: a redirect to https is taken over by its libcurl
// fallback, which verifies the server as every https exchange does.
TEST_F(ClientTlsTest, UpstreamRedirectToHttpsGoesThroughTheFallback) {
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", Path("ca.pem").c_str());
  TlsFiles files = Files();
  TestServer secure([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "secure body")); },
                    &files);
  std::string target = secure.Url("/landing");
  TestServer plain([&target](const Seen&, Exchange& ex) {
    ex.Write(Answer(302, "", {{"Location", target}}));
  });
  // Declared before the pooled client that points to it, so it is destroyed after it.
  CurlClient fallback(CurlClientOptions{});
  PooledClient client(PooledClientOptions{}, &fallback);
  // The same redirect without a fallback has to end in an error.
  PooledClient without(PooledClientOptions{}, nullptr);
  struct Got {
    bool ok = false;
    std::string text;
  };
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives both runs. A temporary would leave them dangling at the first resume.
  auto fetch = [&](PooledClient& c) -> asio::awaitable<Got> {
    std::string url = plain.Url("/q");
    Result<platform::Exchange> opened = co_await c.Open("GET", url);
    if (!opened) co_return Got{false, opened.error().message()};
    platform::Exchange& ex = *opened;
    std::string body;
    bool ok = co_await ex.ReadAll(&body, 1 << 20);
    // For the body "secure body", content_length() must be 11 as well, so a fallback exchange has
    // to report its length too.
    co_return Got{ok && ex.content_length() == body.size(), ok ? body : ex.error().message()};
  };
  for (PooledClient* c : {&client, &without}) {
    std::optional<Got> got;
    // An io_context that ran out of work stays stopped, and without a restart the second pass
    // would return at once.
    ioc_.restart();
    // An exception leaves got empty, and the assertion after the loop reports it.
    asio::co_spawn(ioc_, fetch(*c), [&got](std::exception_ptr e, Got g) {
      if (!e) got = std::move(g);
    });
    // Waits at most 500 times 20 ms, that is 10 seconds, and stops as soon as the result is there.
    for (int i = 0; i < 500 && !got; ++i) ioc_.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(got);
    if (c == &client) {
      EXPECT_TRUE(got->ok) << got->text;
      EXPECT_EQ(got->text, "secure body");
    } else {
      EXPECT_FALSE(got->ok);
      EXPECT_THAT(got->text, ::testing::HasSubstr("unsupported protocol scheme \"https\""));
    }
  }
  // Only the client with the fallback gets as far as the https server.
  EXPECT_EQ(secure.Requests().size(), 1u);
}

}  // namespace
}  // namespace platform
