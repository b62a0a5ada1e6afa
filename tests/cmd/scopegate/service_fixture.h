// A whole service on loopback for the service's tests: the identity stand-in and
// the Prometheus stand-in (both the tests' TestServer), a Scopegate built by
// NewScopegate over them, its route table served by a real HttpServer on one
// thread, and a blocking client that sends one request per connection.
//
// Identity stand-in (the backend path, plain HTTP): token "good" is a member of
// project "p1"; token "admin" a superuser of project "adm"; any other token is
// refused with 401. Prometheus stand-in: every request is recorded; it answers
// with what the test's handler gives, by default 200 and {"status":"success"}.
//
// The fixture owns every thread it starts and joins them in its destructor.

#ifndef SCOPEGATE_TESTS_CMD_SCOPEGATE_SERVICE_FIXTURE_H_
#define SCOPEGATE_TESTS_CMD_SCOPEGATE_SERVICE_FIXTURE_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "cmd/scopegate/config.h"
#include "cmd/scopegate/health.h"
#include "cmd/scopegate/logging.h"
#include "cmd/scopegate/service.h"
#include "platform/http/router.h"
#include "tests/support/client_test_server.h"

namespace scopegate::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using platform::testing::Answer;
using platform::testing::Seen;
using platform::testing::TestServer;

// An answer as the client read it; status 0 when none came.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string www_authenticate;  // the challenge, "" when none was sent
  std::string body;
};

// How the Prometheus stand-in answers a request.
using UpstreamAnswer = std::function<std::string(const Seen&)>;

inline std::string IdentityAnswer(const Seen& seen) {
  const std::string token = seen.Get("x-auth-token");
  if (token == "good") return Answer(200, R"({"project_id":"p1"})");
  if (token == "admin") return Answer(200, R"({"project_id":"adm","is_superuser":true})");
  return Answer(401, "");
}

class ServiceFixture {
 public:
  struct Options {
    // The Prometheus address; empty: the stand-in's.
    std::string prometheus_address;
    // The backend authentication URL; empty: the identity stand-in's.
    std::string backend_auth_url;
    // The Keystone address; empty: the default.
    std::string keystone_address;
    // Routes of the test's own, registered beside the service's table.
    std::function<void(platform::Router&, Scopegate&)> extra_routes;
  };

  explicit ServiceFixture(Options options = {})
      : identity_([](const Seen& seen, platform::testing::Exchange& ex) {
          ex.Write(IdentityAnswer(seen));
        }),
        upstream_([this](const Seen& seen, platform::testing::Exchange& ex) {
          UpstreamAnswer answer;
          platform::testing::Handler handler;
          {
            std::lock_guard<std::mutex> lock(mu_);
            answer = upstream_answer_;
            handler = upstream_handler_;
          }
          if (handler) return handler(seen, ex);
          ex.Write(answer ? answer(seen) : Answer(200, R"({"status":"success"})"));
        }) {
    cfg_ = DefaultConfig;
    cfg_.LogLevel = *ParseLogLevel("error");
    cfg_.BackendAuthUrl =
        options.backend_auth_url.empty() ? identity_.Url("/whoami") : options.backend_auth_url;
    if (!options.keystone_address.empty()) cfg_.KeystoneAddress = options.keystone_address;
    cfg_.PrometheusAddress = options.prometheus_address.empty()
                                 ? "127.0.0.1:" + std::to_string(upstream_.port())
                                 : options.prometheus_address;
    auto built = NewScopegate(cfg_);
    if (!built) throw std::runtime_error(built.error().message());
    service_ = std::move(*built);
    Routes(router_, *service_, health_);
    if (options.extra_routes) options.extra_routes(router_, *service_);
    server_ = std::make_unique<platform::HttpServer>(router_, 1);
    if (!server_->Listen("127.0.0.1:0")) throw std::runtime_error("listen failed");
    serving_ = std::thread([this] { server_->Run(); });
  }

  ~ServiceFixture() {
    server_->Stop();
    serving_.join();
  }

  // Sends one request and reads its answer, within 10 seconds.
  Reply Fetch(http::verb method, const std::string& target,
              const std::map<std::string, std::string>& headers = {},
              const std::string& body = "") {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
    if (ec) return {};
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty() || method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(socket, req, ec);
    if (ec) return {};
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, ec);
    if (ec) return {};
    http::response<http::string_body> res = parser.release();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    if (auto it = res.find(http::field::content_type); it != res.end()) {
      reply.content_type = std::string(it->value());
    }
    if (auto it = res.find(http::field::www_authenticate); it != res.end()) {
      reply.www_authenticate = std::string(it->value());
    }
    reply.body = res.body();
    return reply;
  }

  Reply Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return Fetch(http::verb::get, target, headers);
  }

  void AnswerUpstream(UpstreamAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    upstream_answer_ = std::move(answer);
  }

  // Hands every later upstream request to `handler`, which may also close the connection.
  void HandleUpstream(platform::testing::Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    upstream_handler_ = std::move(handler);
  }

  std::vector<Seen> UpstreamRequests() { return upstream_.Requests(); }
  std::vector<Seen> IdentityRequests() { return identity_.Requests(); }
  Scopegate& service() { return *service_; }

 private:
  std::mutex mu_;
  UpstreamAnswer upstream_answer_;
  platform::testing::Handler upstream_handler_;
  TestServer identity_;
  TestServer upstream_;
  Config cfg_;
  std::unique_ptr<Scopegate> service_;
  Health health_;
  platform::Router router_;
  std::unique_ptr<platform::HttpServer> server_;
  std::thread serving_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline unsigned short ClosedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace scopegate::testing

#endif  // SCOPEGATE_TESTS_CMD_SCOPEGATE_SERVICE_FIXTURE_H_
