#include "cmd/scopegate/service.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cmd/scopegate/basic_auth.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/logging.h"
#include "cmd/scopegate/scoped_params.h"

namespace scopegate {

namespace http = boost::beast::http;

namespace {

// The headers that carry a caller's credentials: a redirect to another site never gets them.
std::vector<std::string> CredentialHeaders() {
  return {"Authorization", "Www-Authenticate", "Cookie",
          "Cookie2",       "X-Auth-Token",     "X-Subject-Token"};
}

platform::CurlClientOptions KeystoneClientOptions() {
  platform::CurlClientOptions o;
  o.credential_headers = CredentialHeaders();
  o.exchange_timeout = kIdentityCallTimeLimit;
  o.max_idle_connections = kIdentityCallsInFlight;
  o.proxy_from_environment = false;
  o.body_only_for_200 = true;
  o.max_redirects = 10;
  return o;
}

// The libcurl client behind prometheusClient, for the rare hop to an https URL.
platform::CurlClientOptions PrometheusFallbackOptions() {
  platform::CurlClientOptions o;
  o.credential_headers = CredentialHeaders();
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 2;
  o.proxy_from_environment = true;
  o.max_redirects = 10;
  return o;
}

// Idle connections are kept up to the number a load keeps busy, within a bound, so that a
// steady load opens no new connections to Prometheus.
platform::PooledClientOptions PrometheusClientOptions() {
  platform::PooledClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 256;
  o.proxy_from_environment = true;
  o.max_redirects = 10;
  return o;
}

std::unique_ptr<platform::ExpiringCache<Identity>> NewValidationCache(const Config& cfg) {
  platform::ExpiringCache<Identity>::Options options;
  options.capacity = cfg.CacheMaxSize;
  return std::make_unique<platform::ExpiringCache<Identity>>(std::move(options));
}

// The outcome for a caller whose credentials are known good, once the form is read:
// the identity's project. Each request decides for itself whether it asks for all
// projects; only an administrator's request is granted.
authResult Grant(ApiRequest& request, Identity& identity, const platform::Result<void>& form) {
  if (!form) return authResult{"", Error{400, form.error().message()}};
  std::string project_id = std::move(identity.projectId);
  if (AllProjectsRequested(request.FormValue("all_projects")) && identity.is_admin) {
    project_id.clear();
  }
  return authResult{std::move(project_id), std::nullopt};
}

// The awaitable of an outcome known at once.
boost::asio::awaitable<apiFuncResult> Ready(apiFuncResult result) { co_return result; }

}  // namespace

bool AllProjectsRequested(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
         value == "True";
}

Scopegate::Scopegate(const Config& c, platform::Url prometheus_endpoint)
    : cfg(c),
      keystoneClient(KeystoneClientOptions()),
      prometheus_fallback_(PrometheusFallbackOptions()),
      prometheusClient(PrometheusClientOptions(), &prometheus_fallback_),
      tokens(NewValidationCache(c)),
      logger(NewLogger(c)),
      upstream(metrics.registry(), c.upstream_max_in_flight, c.upstream_max_queued_per_project),
      authenticator_(c, keystoneClient, *tokens, group, *logger, metrics),
      forwarder_(prometheusClient, std::move(prometheus_endpoint), *logger, metrics, upstream) {
  WatchValidations(metrics, *tokens, group);
}

platform::Result<std::unique_ptr<Scopegate>> NewScopegate(const Config& cfg) {
  platform::Result<platform::Url> parsed = platform::ParseUrl("http://" + cfg.PrometheusAddress);
  if (!parsed) return parsed.error();
  platform::Url endpoint = std::move(*parsed);
  while (!endpoint.path.empty() && endpoint.path.back() == '/') endpoint.path.pop_back();
  while (!endpoint.raw_path.empty() && endpoint.raw_path.back() == '/')
    endpoint.raw_path.pop_back();
  return std::make_unique<Scopegate>(cfg, std::move(endpoint));
}

std::optional<authResult> Scopegate::TryAuthenticate(ApiRequest& request) {
  Credentials& creds = request.credentials();
  std::optional<Validation> known = authenticator_.TryValidate(request.request(), creds);
  if (!known) return std::nullopt;
  if (known->err) return authResult{"", std::move(known->err)};
  if (std::optional<platform::Result<void>> form = request.TryReadForm()) {
    return Grant(request, *known->identity, *form);
  }
  // The body is still to come: authenticate goes on from the identity the cache gave.
  creds.cached = std::move(known->identity);
  return std::nullopt;
}

boost::asio::awaitable<authResult> Scopegate::authenticate(ApiRequest& request) {
  Validation v = co_await authenticator_.Validate(request.credentials());
  if (v.err) co_return authResult{"", std::move(v.err)};
  // The form, body included, is read only now that the credentials are known good.
  const platform::Result<void> form = co_await request.ReadForm();
  co_return Grant(request, *v.identity, form);
}

void Scopegate::respond(platform::HttpResponse& res, int status, std::string data) {
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(data);
  // Content-Length is the server's to set as it sends the answer, after every field the
  // handler adds: setting it here too would only be undone.
}

void Scopegate::respondError(platform::HttpResponse& res, const Error& err) {
  res.result(static_cast<unsigned>(err.code));
  res.set(http::field::content_type, "application/json");
  res.body().clear();
  res.prepare_payload();
}

// The query operation: /api/v1/query, /api/v1/query_range and /api/v1/query_exemplars,
// which differ only in the path forwarded to.
// Not a coroutine itself: the forward's coroutine is the operation's, with no frame of this
// function's around it.
boost::asio::awaitable<apiFuncResult> Scopegate::query(ApiRequest& request,
                                                       const std::string& project_id) {
  // The one scoped expression replaces every caller-given query.
  // The form's query (a multipart body's field, too), kept before the form is handed over.
  const std::string query(request.FormValue("query"));
  platform::Values params = ForwardedParams(request, *logger);
  if (auto bad = ScopeQueryParam(query, project_id, params)) {
    return Ready(forwarder_.RefuseBadData(*bad));
  }
  return forwarder_.Forward(request, request.context().path(), std::move(params),
                            ForwardMode::kStream);
}

platform::Handler Scopegate::apiHandler(apiFunc op) {
  return [this, op = std::move(op)](platform::HttpResponse& res, platform::HttpRequest& req,
                                    platform::RequestContext& ctx) -> boost::asio::awaitable<void> {
    // Credentials come from the header alone; the body is read only for a caller they
    // vouch for, by authentication, which makes the form once for the operation too.
    ApiRequest request(req, ctx);
    // Credentials the cache vouches for, on a request that came whole, are settled at
    // once; only the others need authenticate's coroutine.
    std::optional<authResult> settled = TryAuthenticate(request);
    if (!settled) settled.emplace(co_await authenticate(request));
    authResult& auth = *settled;  // not moved out: one outcome, where it was made
    if (auth.err) {
      respondError(res, *auth.err);
      // A caller who sent Basic credentials is told the scheme they must be sent in.
      if (auth.err->code == 401 && request.credentials().basic.sent) {
        res.set(http::field::www_authenticate, kBasicChallenge);
      }
      co_return;
    }
    request.set_project(auth.projectId);
    apiFuncResult result = co_await op(*this, request, auth.projectId);
    if (result.err) {
      respondError(res, *result.err);
      co_return;
    }
    respond(res, result.status, std::move(result.data));
    if (!request.answer_encoding().empty()) {
      res.set(http::field::content_encoding, request.answer_encoding());
      res.set(http::field::vary, "Accept-Encoding");
    }
  };
}

}  // namespace scopegate
