// Scopegate: the service object, which owns everything a request needs beyond its
// own frame.
//
// One Scopegate exists per process. It is built once by NewScopegate before the
// server starts and is then shared by every connection's coroutine: its config is
// read-only, and the clients, the validation cache, the coalescer and the logger
// are each safe for concurrent use. Request-scoped state lives in a Call, on the
// coroutine frame of the request that owns it.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
#define SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"
#include "cmd/scopegate/application_credential.h"
#include "cmd/scopegate/auth.h"
#include "cmd/scopegate/config.h"
#include "cmd/scopegate/metrics.h"
#include "platform/client/call_limit.h"
#include "platform/client/http_client.h"
#include "platform/client/upstream_client.h"
#include "platform/codec/url.h"
#include "platform/concurrency/cache.h"
#include "platform/concurrency/coalescer.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/log/log.h"

namespace scopegate {

// Validation exchanges in flight at once, per process; more callers wait for a place within
// the exchange's time limit.
inline constexpr size_t kIdentityCallsInFlight = 64;
// The time limit of a validation exchange, the wait for a place included.
inline constexpr std::chrono::seconds kIdentityCallTimeLimit{10};

class Scopegate {
 public:
  Scopegate(const Config& cfg, platform::Url prometheus_endpoint);
  Scopegate(const Scopegate&) = delete;
  Scopegate& operator=(const Scopegate&) = delete;

  // The part of authentication that needs no waiting: reads the caller's
  // credentials into `creds` and asks the cache about them (the lookup is
  // counted). Returns the outcome when that settles it: a refusal when there is
  // no token, the caller's project when the cache vouches for the credentials
  // and the form can be read at once (Call::ReadFormNow). nullopt otherwise:
  // authenticate goes on from `creds`.
  std::optional<authResult> AuthenticateNow(Call& call, Credentials& creds);

  // The rest of authentication, from what AuthenticateNow left in `creds`:
  // the validation (through the coalescer) of credentials the cache did not
  // vouch for, then the form. Never throws: every failure is an Error in the
  // result. REQUIRES: AuthenticateNow(call, creds) returned nullopt; `creds`
  // outlives the coroutine.
  boost::asio::awaitable<authResult> authenticate(Call& call, Credentials& creds);

  // Scopes the request's expression to `project_id` and forwards it to Prometheus.
  boost::asio::awaitable<apiFuncResult> query(Call& call, const std::string& project_id);

  // The route handler that authenticates, then runs `op`, then answers.
  platform::Handler apiHandler(apiFunc op);

  static void respond(platform::HttpResponse& res, int status, std::string data);
  static void respondError(platform::HttpResponse& res, const Error& err);

  // Registers the query routes and the data-source routes (datasource.h) on `router`.
  void Routes(platform::Router& router);

  // The Prometheus endpoint: "http://" + PrometheusAddress, trailing "/" removed.
  const platform::Url& prometheus_endpoint() const { return prometheus_; }

  const Config& cfg;
  platform::HttpClient keystoneClient;
  // Bounds the validation exchanges in flight, so that junk tokens cannot turn the service
  // into a load generator against the identity services.
  platform::CallLimit identity_calls{kIdentityCallsInFlight};
  // Takes the forwarded hops that prometheusClient does not speak (a redirect to https).
  platform::HttpClient prometheus_fallback;
  platform::UpstreamClient prometheusClient;
  std::unique_ptr<platform::ExpiringCache<Identity>> tokens;
  platform::Coalescer<Validation> group;
  std::unique_ptr<platform::Logger> logger;
  ServiceMetrics metrics;
  // The keys under which application credentials are cached and coalesced.
  ApplicationCredentialKeys app_credential_keys;

 private:
  boost::asio::awaitable<Validation> validateToken(const std::string& key, AuthPath path,
                                                   const std::string& cookie,
                                                   const std::string& token);
  Validation interpret(std::string_view body, AuthPath path, const std::string& key);
  // The validation of an application credential (application_credential.h): its
  // exchange for a token at Keystone, within the same client, limits and cache as
  // validateToken.
  boost::asio::awaitable<Validation> ExchangeApplicationCredential(
      const std::string& key, const ApplicationCredential& credential);

  platform::Url prometheus_;
  // The Keystone validation URL, formed once from the config; when it cannot be
  // read, every Keystone-path validation fails with keystone_url_error_.
  std::string keystone_url_;
  std::string keystone_url_error_;
};

struct NewScopegateResult {
  std::unique_ptr<Scopegate> scopegate;
  std::string error;  // set when scopegate is null
};

// Builds the service object from the filled configuration; the object keeps the
// reference. Fails only when "http://" + PrometheusAddress cannot be parsed.
NewScopegateResult NewScopegate(const Config& cfg);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
