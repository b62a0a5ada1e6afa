#include "cmd/scopegate/service.h"

#include <exception>
#include <utility>

#include "cmd/scopegate/datasource.h"
#include "cmd/scopegate/logging.h"
#include "platform/codec/form.h"

namespace scopegate {

namespace http = boost::beast::http;

namespace {

platform::ClientOptions KeystoneClientOptions() {
  platform::ClientOptions o;
  o.exchange_timeout = kIdentityCallTimeLimit;
  o.max_idle_connections = kIdentityCallsInFlight;
  o.proxy_from_environment = false;
  o.body_only_for_200 = true;
  o.max_redirects = 10;
  return o;
}

// The libcurl client behind prometheusClient, for the rare hop to an https URL.
platform::ClientOptions PrometheusFallbackOptions() {
  platform::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 2;
  o.proxy_from_environment = true;
  o.max_redirects = 10;
  return o;
}

// Idle connections are kept up to the number a load keeps busy, within a bound, so that a
// steady load opens no new connections to Prometheus.
platform::UpstreamOptions PrometheusClientOptions() {
  platform::UpstreamOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 256;
  o.proxy_from_environment = true;
  o.max_redirects = 10;
  return o;
}

}  // namespace

Scopegate::Scopegate(const Config& c, platform::Url prometheus_endpoint)
    : cfg(c),
      keystoneClient(KeystoneClientOptions()),
      prometheus_fallback(PrometheusFallbackOptions()),
      prometheusClient(PrometheusClientOptions(), &prometheus_fallback),
      logger(NewLogger(c)),
      prometheus_(std::move(prometheus_endpoint)) {
  platform::ExpiringCache<Identity>::Options options;
  options.capacity = c.CacheMaxSize;
  tokens = std::make_unique<platform::ExpiringCache<Identity>>(std::move(options));
  // On failure keystone_url_error_ is set and every Keystone-path validation reports it.
  if (platform::Result<std::string> url = KeystoneUrl(c.KeystoneAddress, c.KeystoneAuthUrl)) {
    keystone_url_ = std::move(*url);
  } else {
    keystone_url_error_ = url.error().message();
  }
  WatchValidations(metrics, *tokens, group);
}

NewScopegateResult NewScopegate(const Config& cfg) {
  platform::Result<platform::Url> parsed = platform::ParseUrl("http://" + cfg.PrometheusAddress);
  if (!parsed) return {nullptr, parsed.error().message()};
  platform::Url endpoint = std::move(*parsed);
  while (!endpoint.path.empty() && endpoint.path.back() == '/') endpoint.path.pop_back();
  while (!endpoint.raw_path.empty() && endpoint.raw_path.back() == '/')
    endpoint.raw_path.pop_back();
  return {std::make_unique<Scopegate>(cfg, std::move(endpoint)), ""};
}

void Scopegate::respond(platform::HttpResponse& res, int status, std::string data) {
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(data);
  res.prepare_payload();
}

void Scopegate::respondError(platform::HttpResponse& res, const Error& err) {
  res.result(static_cast<unsigned>(err.code));
  res.set(http::field::content_type, "application/json");
  res.body().clear();
  res.prepare_payload();
}

platform::Handler Scopegate::apiHandler(apiFunc op) {
  return [this, op = std::move(op)](platform::HttpResponse& res, platform::HttpRequest& req,
                                    platform::RequestContext& ctx) -> boost::asio::awaitable<void> {
    // Credentials come from the header alone; the body is read only for a
    // caller they vouch for.
    Call call(req, ctx);
    // Credentials the cache vouches for, on a request that came whole, are settled at
    // once; only the others need authenticate's coroutine.
    Credentials creds;
    authResult auth;
    if (std::optional<authResult> settled = AuthenticateNow(call, creds)) {
      auth = std::move(*settled);
    } else {
      auth = co_await authenticate(call, creds);
    }
    if (auth.err) {
      respondError(res, *auth.err);
      if (creds.basic.sent && auth.err->code == 401) {
        res.set(http::field::www_authenticate, kBasicChallenge);
      }
      co_return;
    }
    // Read already by a successful authentication, as a rule.
    std::optional<Error> unread;
    if (std::optional<std::optional<Error>> now = call.ReadFormNow()) {
      unread = *now;
    } else {
      unread = co_await call.ReadForm();
    }
    if (unread) {
      respondError(res, *unread);
      co_return;
    }
    apiFuncResult result = co_await op(*this, call, auth.projectId);
    if (result.err) {
      respondError(res, *result.err);
      co_return;
    }
    respond(res, result.status, std::move(result.data));
  };
}

void Scopegate::Routes(platform::Router& router) {
  // The member itself, not a coroutine around it: one frame fewer per query.
  apiFunc op = &Scopegate::query;
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    router.Handle(http::verb::get, path, apiHandler(op));
    router.Handle(http::verb::post, path, apiHandler(op));
  }
  DataSourceRoutes(*this, router);
}

}  // namespace scopegate
