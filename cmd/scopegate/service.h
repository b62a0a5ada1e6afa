// Scopegate: the service object, which owns everything a request needs beyond its
// own frame, and the adapter that serves a request on an upstream route.
//
// One Scopegate exists per process. It is built once by NewScopegate before the
// server starts and is then shared by every connection's coroutine: its config is
// read-only, and the clients, the validation cache, the coalescer, the logger,
// the Authenticator and the Forwarder are each safe for concurrent use.
// Request-scoped state lives in an ApiRequest, on the coroutine frame of the
// request that owns it.
//
// The road of a request on an upstream route (apiHandler): the credentials in its
// header are validated (authenticate: Authenticator); for a caller they vouch for,
// the body is read and the form made, once, and the request's `all_projects` is
// applied to the caller's identity; then the route's operation runs (query, or a
// data-source operation), which sends through the Forwarder; its outcome is the
// answer.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
#define SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"
#include "cmd/scopegate/authenticator.h"
#include "cmd/scopegate/config.h"
#include "cmd/scopegate/forwarder.h"
#include "cmd/scopegate/health.h"
#include "cmd/scopegate/metrics.h"
#include "cmd/scopegate/upstream_share.h"
#include "platform/client/curl_client.h"
#include "platform/client/pooled_client.h"
#include "platform/codec/url.h"
#include "platform/concurrency/cache.h"
#include "platform/concurrency/call_limit.h"
#include "platform/concurrency/coalescer.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/result/result.h"

namespace scopegate {

class Scopegate {
 public:
  // `prometheus_endpoint`: "http://" + PrometheusAddress, trailing "/" removed.
  Scopegate(const Config& cfg, platform::Url prometheus_endpoint);
  Scopegate(const Scopegate&) = delete;
  Scopegate& operator=(const Scopegate&) = delete;

  // Authentication of `request`, as far as it is known now: the refusal of a
  // request without a token, or the caller's project when the cache vouches for
  // the credentials and the form can be read at once (ApiRequest::TryReadForm).
  // nullopt: authenticate(request) must be awaited.
  std::optional<authResult> TryAuthenticate(ApiRequest& request);

  // Authentication of `request`: its credentials validated (Authenticator), then,
  // for a caller they vouch for, the form read (its body included) and the
  // request's `all_projects` applied: an administrator who asks for all projects
  // gets the empty project ID, every other caller its own project. Never throws:
  // every failure is an Error in the result (401, 500; 400 for a body that could
  // not be read). REQUIRES: TryAuthenticate(request) returned nullopt.
  boost::asio::awaitable<authResult> authenticate(ApiRequest& request);

  // Scopes the request's expression to `project_id` and forwards it to Prometheus.
  boost::asio::awaitable<apiFuncResult> query(ApiRequest& request, const std::string& project_id);

  // The route handler that authenticates, then runs `op`, then answers.
  platform::Handler apiHandler(apiFunc op);

  static void respond(platform::HttpResponse& res, int status, std::string data);
  static void respondError(platform::HttpResponse& res, const Error& err);

  // The one road to Prometheus, for the operations.
  Forwarder& forwarder() { return forwarder_; }

  // The fields the service's contract names, in its order, each safe for concurrent
  // use. The Authenticator works with keystoneClient, tokens, group and logger; the
  // Forwarder with prometheusClient and logger. Declared before the two, which refer
  // to them.
  const Config& cfg;
  platform::CurlClient keystoneClient;

 private:
  // Takes the forwarded hops that prometheusClient does not speak (a redirect to https).
  platform::CurlClient prometheus_fallback_;

 public:
  platform::PooledClient prometheusClient;
  std::unique_ptr<platform::ExpiringCache<Identity>> tokens;
  platform::Coalescer<Validation> group;
  std::unique_ptr<platform::Logger> logger;
  ServiceMetrics metrics;
  // The places towards Prometheus, and every project's turn at them.
  UpstreamShare upstream;

 private:
  Authenticator authenticator_;
  Forwarder forwarder_;
};

// Registers every route of the service on `router` (the table is in routes.cc):
// the upstream routes behind service.apiHandler, the operations endpoints beside
// them. Call once, before the router is served; `service` and `health` must
// outlive the router.
void Routes(platform::Router& router, Scopegate& service, const Health& health);

// True when a form value asks for all projects: exactly "1", "t", "T", "true",
// "TRUE" or "True".
bool AllProjectsRequested(std::string_view value);

// Builds the service object from the filled configuration; the object keeps the
// reference. Fails only when "http://" + PrometheusAddress cannot be parsed, with
// the URL reader's message.
platform::Result<std::unique_ptr<Scopegate>> NewScopegate(const Config& cfg);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
