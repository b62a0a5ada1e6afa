// Authenticator: who a caller is, from the credentials in a request's header.
//
// It reads the credentials (the X-Auth-Token header, and the session cookie that
// X-Session-Id selects), answers from the validation cache when the cache vouches
// for them, and otherwise validates them once however many callers present them at
// the same time (the coalescer), within a bound on the exchanges in flight (the
// call limit), by one GET to the identity endpoint the token's length selects:
// Keystone for tokens longer than 100 bytes, the backend endpoint for the others.
// A 200 answer's body is read as an identity document (identity.h); a project in
// it is the caller's Identity, which is cached for CacheItemTTL seconds.
//
// Outcomes, each a Validation (an Identity or an Error):
//   - no token, or an empty one: Error 401, nothing asked, nothing logged;
//   - the identity endpoint refuses (any status but 200) or names no project:
//     Error 401, nothing cached;
//   - no answer (transport failure, time limit, no place within the time limit,
//     an unreadable Keystone URL): Error 500 with the cause, logged once as `err`.
// The exchange does not depend on the lifetime of the request that started it: a
// caller that leaves does not cancel a validation that others may be waiting for.
//
// The Identity is what the credentials establish; whether a request asks for all
// projects is the request's own affair (apiHandler applies it), so one caller's
// form never decides another's scope.
//
// A second kind of credentials plugs in here: a Credentials::path of its own, read
// in ReadCredentials, validated by the exchange of its path.
//
// Thread-safety: one Authenticator per process, shared by every connection's
// coroutine; its members are safe for concurrent use. A Credentials belongs to the
// request that read it. The objects given to the constructor must outlive it.

#ifndef SCOPEGATE_CMD_SCOPEGATE_AUTHENTICATOR_H_
#define SCOPEGATE_CMD_SCOPEGATE_AUTHENTICATOR_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/auth.h"
#include "cmd/scopegate/config.h"
#include "cmd/scopegate/metrics.h"
#include "platform/client/call_limit.h"
#include "platform/client/http_client.h"
#include "platform/concurrency/cache.h"
#include "platform/concurrency/coalescer.h"
#include "platform/http/http_server.h"
#include "platform/log/log.h"

namespace scopegate {

// Validation exchanges in flight at once, per process; more callers wait for a place within
// the exchange's time limit.
inline constexpr size_t kIdentityCallsInFlight = 64;
// The time limit of a validation exchange, the wait for a place included.
inline constexpr std::chrono::seconds kIdentityCallTimeLimit{10};

class Authenticator {
 public:
  // `keystone_client` sends the validation exchanges of both paths; `tokens` caches
  // identities, `group` coalesces validations; `logger` and `metrics` record them.
  Authenticator(const Config& cfg, platform::HttpClient& keystone_client,
                platform::ExpiringCache<Identity>& tokens, platform::Coalescer<Validation>& group,
                platform::Logger& logger, ServiceMetrics& metrics);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Reads the caller's credentials from `req` into `creds` and answers what is
  // known now: the 401 of a request without a token, or the identity the cache
  // vouches for (the lookup is counted). nullopt: Validate(creds) must be awaited.
  // `creds` refers into `req`, which must outlive it.
  std::optional<Validation> TryValidate(const platform::HttpRequest& req, Credentials& creds);

  // The validation of credentials TryValidate could not settle, through the
  // coalescer: the cache is asked again, then the identity endpoint. Never throws.
  // REQUIRES: TryValidate(req, creds) returned nullopt; `creds` outlives the coroutine.
  boost::asio::awaitable<Validation> Validate(Credentials& creds);

 private:
  // The coalesced step: the cache, then the exchange. Takes copies: it may outlive
  // the request that started it.
  boost::asio::awaitable<Validation> validateToken(const std::string& key, AuthPath path,
                                                   const std::string& cookie,
                                                   const std::string& token);
  // The identity a 200 answer's body names, cached under `key`; or Error 401.
  Validation interpret(std::string_view body, AuthPath path, const std::string& key);

  const Config& cfg_;
  platform::HttpClient& keystone_client_;
  platform::ExpiringCache<Identity>& tokens_;
  platform::Coalescer<Validation>& group_;
  platform::Logger& logger_;
  ServiceMetrics& metrics_;
  // Bounds the validation exchanges in flight, so that junk tokens cannot turn the service
  // into a load generator against the identity services.
  platform::CallLimit calls_{kIdentityCallsInFlight};
  // The Keystone validation URL, formed once from the config; when it cannot be
  // read, every Keystone-path validation fails with keystone_url_error_.
  std::string keystone_url_;
  std::string keystone_url_error_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_AUTHENTICATOR_H_
