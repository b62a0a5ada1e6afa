// The service object and the operations every query request goes through.
//
// One Scopegate exists per process. It is built once by NewScopegate before the
// server starts and is then shared by every connection's coroutine: its config is
// read-only, and the clients, the validation cache, the coalescer and the logger
// are each safe for concurrent use. Request-scoped state lives in a Call, on the
// coroutine frame of the request that owns it.

#ifndef SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
#define SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/config.h"
#include "platform/cache.h"
#include "platform/coalescer.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/router.h"
#include "platform/url.h"

namespace scopegate {

// A failure that becomes an HTTP answer: `code` is the status (401 or 500), `e`
// the cause, which is logged at most once where it is met and never sent.
struct Error {
  int code = 0;
  std::optional<std::string> e;
};

// The outcome of authenticate: a project ID (empty: all projects) or an Error.
struct authResult {
  std::string projectId;
  std::optional<Error> err;
};

// The outcome of an operation: the body to relay with `status`, or an Error.
// Prometheus's own status is relayed, so a failed query is not reported as a success.
struct apiFuncResult {
  std::string data;
  int status = 200;
  std::optional<Error> err;
};

// What a validation establishes about a set of credentials. It is cached and
// shared between coalesced callers; each request then applies its own
// all_projects field to it, so one caller's request never decides another's scope.
struct Identity {
  std::string projectId;
  bool isAdmin = false;
};

// The outcome of one validation: an identity or an Error.
struct Validation {
  std::optional<Identity> identity;
  std::optional<Error> err;
};

// One request on a query route, as the operations see it. The form is read at
// most once, by whichever step asks for a form value first.
class Call {
 public:
  Call(platform::HttpRequest& req, platform::RequestContext& ctx) : req_(req), ctx_(ctx) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  platform::HttpRequest& request() { return req_; }
  platform::RequestContext& context() { return ctx_; }
  // The request's form: a url-encoded POST body, the URL's query text, a multipart body.
  const platform::Values& Form();
  // The first form value named `name`, or the empty text.
  std::string_view FormValue(std::string_view name);

 private:
  platform::HttpRequest& req_;
  platform::RequestContext& ctx_;
  std::optional<platform::Values> form_;
};

// The path an identity is validated on: Keystone for tokens longer than 100
// bytes, the backend endpoint for the others.
enum class AuthPath { kBackend, kKeystone };

class Scopegate;
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(Scopegate&, Call&,
                                                                    const std::string& projectId)>;

class Scopegate {
 public:
  Scopegate(const Config& cfg, platform::Url prometheusEndpoint);
  Scopegate(const Scopegate&) = delete;
  Scopegate& operator=(const Scopegate&) = delete;

  // Reads the caller's credentials and has them validated (through the coalescer
  // and the cache). Never throws: every failure is an Error in the result.
  boost::asio::awaitable<authResult> authenticate(Call& call);

  // Scopes the request's expression to `projectId` and forwards it to Prometheus.
  boost::asio::awaitable<apiFuncResult> query(Call& call, const std::string& projectId);

  // The route handler that authenticates, then runs `op`, then answers.
  platform::Handler apiHandler(apiFunc op);

  static void respond(platform::HttpResponse& res, int status, std::string data);
  static void respondError(platform::HttpResponse& res, const Error& err);

  // Registers the four query routes on `router`.
  void Routes(platform::Router& router);

  const Config& cfg;
  platform::HttpClient keystoneClient;
  platform::HttpClient prometheusClient;
  std::unique_ptr<platform::ExpiringCache<Identity>> tokens;
  platform::Coalescer<Validation> group;
  std::unique_ptr<platform::Logger> logger;

 private:
  boost::asio::awaitable<Validation> validateToken(const std::string& key, AuthPath path,
                                                   const std::string& cookie,
                                                   const std::string& token);
  Validation interpret(std::string_view body, AuthPath path, const std::string& key);

  platform::Url prometheus_;
  // The Keystone validation URL, formed once from the config; when it cannot be
  // read, every Keystone-path validation fails with keystoneUrlError_.
  std::string keystoneUrl_;
  std::string keystoneUrlError_;
};

struct NewScopegateResult {
  std::unique_ptr<Scopegate> scopegate;
  std::string error;  // set when scopegate is null
};

// Builds the service object from the filled configuration; the object keeps the
// reference. Fails only when "http://" + PrometheusAddress cannot be parsed.
NewScopegateResult NewScopegate(const Config& cfg);

// The validation key: an unambiguous digest of (path, cookie value, token), so
// that no two different credentials can share a cache entry or a validation,
// and raw tokens are not kept in long-lived memory.
std::string ValidationKey(AuthPath path, std::string_view cookie, std::string_view token);

// The Keystone validation URL for an address and an auth path; on failure
// returns false and stores the URL reader's message in *error.
bool KeystoneUrl(std::string_view address, std::string_view authUrl, std::string* url,
                 std::string* error);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_SERVICE_H_
