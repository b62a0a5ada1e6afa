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
// Without a token, an application credential sent with Basic authentication
// (basic_auth.h) takes the third path: one POST to Keystone's token URL exchanges it
// for a token (application_credential.h), and a 201 answer's body is read as a
// validated token's. The exchange shares everything else with a validation: the
// client, its trust, time limit and redirect rule, the call limit, the cache (under
// the credential's own key, validation_key.h) and the coalescer. X-Auth-Token, when
// sent, takes precedence and Authorization is then not read.
//
// Outcomes, each a Validation (an Identity or an Error):
//   - no token and no well-formed Basic credential, or an empty token: Error 401,
//     nothing asked, nothing logged;
//   - the identity endpoint refuses (any status but 200, or 201 for an exchange) or
//     names no project: Error 401, nothing cached;
//   - no answer (transport failure, time limit, no place within the time limit,
//     an unreadable Keystone URL): Error 500 with the cause, logged once as `err`.
// The exchange does not depend on the lifetime of the request that started it: a
// caller that leaves does not cancel a validation that others may be waiting for.
//
// The Identity is what the credentials establish; whether a request asks for all
// projects is the request's own affair (apiHandler applies it), so one caller's
// form never decides another's scope.
//
// Beside the class, the values it deals in: the Credentials a request presents, the
// Identity a validation establishes, the Validation outcome; the keys they are cached
// and coalesced under are in validation_key.h.
//
// A further kind of credentials plugs in here as application credentials do: a
// Credentials::path of its own, read in ReadCredentials, validated by the exchange of
// its path through Exchange().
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

#include "cmd/scopegate/basic_auth.h"
#include "cmd/scopegate/config.h"
#include "cmd/scopegate/error.h"
#include "cmd/scopegate/validation_key.h"
#include "platform/client/curl_client.h"
#include "platform/concurrency/cache.h"
#include "platform/concurrency/call_limit.h"
#include "platform/concurrency/coalescer.h"
#include "platform/http/http_server.h"
#include "platform/log/log.h"
#include "platform/result/result.h"

namespace scopegate {

// The outcome of authenticate: a project ID (empty: all projects) or an Error.
struct authResult {
  std::string projectId;
  std::optional<Error> err;
};

// What a validation establishes about a set of credentials. It is cached and
// shared between coalesced callers; each request then applies its own
// all_projects field to it, so one caller's request never decides another's scope.
struct Identity {
  std::string projectId;
  bool is_admin = false;
};

// The outcome of one validation: an identity or an Error.
struct Validation {
  std::optional<Identity> identity;
  std::optional<Error> err;
};

// A caller's credentials as read from the request's header, and what the
// validation cache knew of them when it was asked.
struct Credentials {
  AuthPath path = AuthPath::kBackend;
  std::string cookie;      // the session cookie's value, "" when there is none
  std::string_view token;  // the X-Auth-Token header's value, in the request
  ValidationKeyBytes key;
  std::optional<Identity> cached;  // set when the cache vouched for them
  // Without a token: what Authorization said of Basic authentication. With a
  // credential in it, the path is kApplicationCredential and the key the
  // credential's. `basic.sent` asks for the Basic challenge on a 401.
  BasicAuthorization basic;
};

// The Keystone validation URL for an address and an auth path, or the URL
// reader's message when "https://" + address + ":" + auth_url is no URL.
platform::Result<std::string> KeystoneUrl(std::string_view address, std::string_view auth_url);

class ServiceMetrics;

// Validation exchanges in flight at once, per process; more callers wait for a place within
// the exchange's time limit.
inline constexpr size_t kIdentityCallsInFlight = 64;
// The time limit of a validation exchange, the wait for a place included.
inline constexpr std::chrono::seconds kIdentityCallTimeLimit{10};

class Authenticator {
 public:
  // `keystone_client` sends the validation exchanges of both paths; `tokens` caches
  // identities, `group` coalesces validations; `logger` and `metrics` record them.
  Authenticator(const Config& cfg, platform::CurlClient& keystone_client,
                platform::ExpiringCache<Identity>& tokens, platform::Coalescer<Validation>& group,
                platform::Logger& logger, ServiceMetrics& metrics);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Reads the caller's credentials from `req` into `creds` and answers what is
  // known now: the 401 of a request without credentials, or the identity the cache
  // vouches for (the lookup is counted). nullopt: Validate(creds) must be awaited.
  // `creds` refers into `req`, which must outlive it.
  std::optional<Validation> TryValidate(const platform::HttpRequest& req, Credentials& creds);

  // The validation of credentials TryValidate could not settle, through the
  // coalescer: the cache is asked again, then the identity endpoint. Never throws.
  // REQUIRES: TryValidate(req, creds) returned nullopt; `creds` outlives the coroutine.
  boost::asio::awaitable<Validation> Validate(Credentials& creds);

 private:
  // The credential-reading step: X-Auth-Token (with the session cookie), else an
  // application credential in Authorization. False when there is neither.
  bool ReadCredentials(const platform::HttpRequest& req, Credentials& creds) const;

  // The coalesced steps, one per kind of credentials: each makes its request and
  // hands it to Exchange().
  boost::asio::awaitable<Validation> validateToken(const std::string& key, AuthPath path,
                                                   const std::string& cookie,
                                                   const std::string& token);
  boost::asio::awaitable<Validation> ExchangeApplicationCredential(
      const std::string& key, const ApplicationCredential& credential);

  // What every exchange on `path` shares: the cache asked again under `key` (an
  // exchange of the same credentials may have filled it since), the exchange counted
  // (metrics), an unreadable Keystone URL reported, a place among the exchanges in
  // flight waited for until request.deadline, `request` sent; an answer of
  // request.body_status is interpreted, any other is Error 401. The request's secrets
  // are never logged. `request` (in the caller's frame, see the g++ 12 notes in the
  // README) is moved from when it is sent.
  // REQUIRES: request.deadline is set, kIdentityCallTimeLimit from the step's start.
  boost::asio::awaitable<Validation> Exchange(const std::string& key, AuthPath path,
                                              platform::ClientRequest& request);
  // The identity a vouching answer's body names, cached under `key`; or Error 401.
  Validation interpret(std::string_view body, AuthPath path, const std::string& key);

  const Config& cfg_;
  platform::CurlClient& keystone_client_;
  platform::ExpiringCache<Identity>& tokens_;
  platform::Coalescer<Validation>& group_;
  platform::Logger& logger_;
  ServiceMetrics& metrics_;
  // Bounds the validation exchanges in flight, so that junk tokens cannot turn the service
  // into a load generator against the identity services.
  platform::CallLimit calls_{kIdentityCallsInFlight};
  // The keys of application credentials, under a key of this process's own.
  ApplicationCredentialKeys app_credential_keys_;
  // The Keystone validation URL, formed once from the config; when it cannot be
  // read, every Keystone-path validation fails with keystone_url_error_.
  std::string keystone_url_;
  std::string keystone_url_error_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_AUTHENTICATOR_H_
