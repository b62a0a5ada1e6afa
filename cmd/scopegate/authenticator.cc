#include "cmd/scopegate/authenticator.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/scopegate/application_credential.h"
#include "cmd/scopegate/identity.h"
#include "cmd/scopegate/metrics.h"
#include "platform/codec/cookie.h"
#include "platform/codec/url.h"
#include "platform/text/ascii.h"
#include "platform/text/method_word.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// Tokens longer than this are Keystone tokens.
constexpr size_t kMaxBackendTokenLength = 100;

std::chrono::nanoseconds TtlFromSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

}  // namespace

platform::Result<std::string> KeystoneUrl(std::string_view address, std::string_view auth_url) {
  std::string text = "https://";
  text.append(address).append(":").append(auth_url);
  platform::Result<platform::Url> parsed = platform::ParseUrl(text);
  if (!parsed) return parsed.error();
  // The address is followed by a colon; with an auth URL that starts with "/"
  // that leaves an empty port, which names no port and is dropped.
  if (!parsed->host.empty() && parsed->host.back() == ':') parsed->host.pop_back();
  return parsed->String();
}

Authenticator::Authenticator(const Config& cfg, platform::CurlClient& keystone_client,
                             platform::ExpiringCache<Identity>& tokens,
                             platform::Coalescer<Validation>& group, platform::Logger& logger,
                             ServiceMetrics& metrics)
    : cfg_(cfg),
      keystone_client_(keystone_client),
      tokens_(tokens),
      group_(group),
      logger_(logger),
      metrics_(metrics) {
  // On failure keystone_url_error_ is set and every Keystone-path validation reports it.
  if (platform::Result<std::string> url = KeystoneUrl(cfg.KeystoneAddress, cfg.KeystoneAuthUrl)) {
    keystone_url_ = std::move(*url);
  } else {
    keystone_url_error_ = url.error().message();
  }
}

bool Authenticator::ReadCredentials(const platform::HttpRequest& req, Credentials& creds) const {
  // One pass over the header fields, in the order they came: the first X-Auth-Token,
  // X-Session-Id and Authorization count, as a lookup by name would find them, and every
  // Cookie line in turn.
  std::optional<std::string_view> token, session_id, authorization;
  std::vector<std::string_view> cookie_lines;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::cookie:
        cookie_lines.push_back(f.value());
        break;
      case http::field::authorization:
        if (!authorization) authorization = f.value();
        break;
      case http::field::unknown:
        if (!token && platform::EqualsIgnoreAsciiCase(f.name_string(), "X-Auth-Token")) {
          token = f.value();
        } else if (!session_id &&
                   platform::EqualsIgnoreAsciiCase(f.name_string(), "X-Session-Id")) {
          session_id = f.value();
        }
        break;
      default:
        break;
    }
  }
  if (!token || token->empty()) {
    // Without a token, an application credential sent with Basic authentication; a
    // header of another scheme, or a malformed one, is no credential.
    if (!authorization) return false;
    creds.basic = ReadBasicAuthorization(*authorization);
    if (!creds.basic.credential) return false;
    creds.path = AuthPath::kApplicationCredential;
    creds.key = app_credential_keys_.Key(*creds.basic.credential);
    return true;
  }
  creds.token = *token;

  std::string cookie_name = "session";
  if (session_id && !session_id->empty()) cookie_name.push_back((*session_id)[0]);
  creds.cookie = platform::FindCookie(cookie_lines, cookie_name);

  creds.path =
      creds.token.size() > kMaxBackendTokenLength ? AuthPath::kKeystone : AuthPath::kBackend;
  creds.key = ValidationKey(creds.path, creds.cookie, creds.token);
  return true;
}

std::optional<Validation> Authenticator::TryValidate(const platform::HttpRequest& req,
                                                     Credentials& creds) {
  if (!ReadCredentials(req, creds)) return Validation{std::nullopt, Error{401, std::nullopt}};
  // A credential the cache vouches for is answered from it at once; only the others go
  // through the coalescer to a validation exchange.
  // One reading of the cache's clock serves the lookup and the expiry check.
  const auto now = tokens_.Now();
  if (auto entry = metrics_.CacheGet(tokens_, creds.key.view(), now);
      entry && !entry->Expired(now)) {
    return Validation{std::move(entry->value), std::nullopt};
  }
  return std::nullopt;
}

boost::asio::awaitable<Validation> Authenticator::Validate(Credentials& creds) {
  if (creds.cached) co_return Validation{std::move(creds.cached), std::nullopt};
  const std::string key_text(creds.key.view());
  const std::string token_text(creds.token);
  // A named operation, not a temporary in the co_await expression (see the g++ 12 notes in
  // the README). It runs on this coroutine (the coalescer's leader), so `creds` outlives it.
  auto validate = [&]() -> boost::asio::awaitable<Validation> {
    if (creds.path == AuthPath::kApplicationCredential) {
      co_return co_await ExchangeApplicationCredential(key_text, *creds.basic.credential);
    }
    co_return co_await validateToken(key_text, creds.path, creds.cookie, token_text);
  };
  co_return co_await group_.Do(key_text, validate);
}

boost::asio::awaitable<Validation> Authenticator::validateToken(const std::string& key,
                                                                AuthPath path,
                                                                const std::string& cookie,
                                                                const std::string& token) {
  platform::ClientRequest request;
  request.method = "GET";
  request.url = path == AuthPath::kKeystone ? keystone_url_ : cfg_.BackendAuthUrl;
  request.deadline = std::chrono::steady_clock::now() + kIdentityCallTimeLimit;
  request.headers = {
      {"Cookie", platform::FormatCookie("session", cookie)},
      {"X-Auth-Token", token},
      {"X-Subject-Token", token},
  };
  co_return co_await Exchange(key, path, request);
}

boost::asio::awaitable<Validation> Authenticator::ExchangeApplicationCredential(
    const std::string& key, const ApplicationCredential& credential) {
  // The secret travels in the request's body only.
  platform::ClientRequest request = ApplicationCredentialRequest(
      keystone_url_, credential, std::chrono::steady_clock::now() + kIdentityCallTimeLimit);
  co_return co_await Exchange(key, AuthPath::kApplicationCredential, request);
}

boost::asio::awaitable<Validation> Authenticator::Exchange(const std::string& key, AuthPath path,
                                                           platform::ClientRequest& request) {
  // Looked up again (not counted: the caller's lookup was).
  if (auto entry = tokens_.Get(key)) {
    if (!entry->Expired(tokens_.Now())) co_return Validation{entry->value, std::nullopt};
    tokens_.Delete(key);
  }

  logger_.Debug({{"msg", LogValue::Text(path == AuthPath::kApplicationCredential
                                            ? "Exchange application credential"
                                            : "Validate token")}});

  ValidationRecord record = metrics_.StartValidation(path);
  if (path != AuthPath::kBackend && !keystone_url_error_.empty()) {
    logger_.Error({{"err", LogValue::Error(keystone_url_error_)}});
    co_return record(Validation{std::nullopt, Error{500, keystone_url_error_}});
  }

  // A place among the exchanges in flight, waited for within the exchange's own limit.
  platform::CallLimit::Permit place = co_await calls_.Acquire(request.deadline);
  if (!place) {
    std::string cause = platform::MethodWord(request.method) + " \"" + request.url +
                        "\": exchange time limit of " +
                        std::to_string(std::chrono::milliseconds(kIdentityCallTimeLimit).count()) +
                        " ms reached while waiting for one of " +
                        std::to_string(kIdentityCallsInFlight) + " identity calls in flight";
    logger_.Error({{"err", LogValue::Error(cause)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(cause)}});
  }

  const long vouching_status = request.body_status;
  platform::Result<platform::ClientAnswer> answer =
      co_await keystone_client_.Send(std::move(request));
  if (!answer) {
    std::string cause = answer.error().message();
    logger_.Error({{"err", LogValue::Error(cause)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(cause)}});
  }
  // Keystone refuses an unknown, revoked or expired credential, or a wrong secret, as it
  // refuses a token: any other status is no identity.
  if (answer->status != vouching_status) {
    co_return record(Validation{std::nullopt, Error{401, std::nullopt}});
  }

  // A body cut short (the time limit ran out while reading) is interpreted as read. It is
  // the identity service's description of the caller, with no secret of the caller's.
  logger_.Info({{"msg", LogValue::Bytes(answer->body)}});
  co_return record(interpret(answer->body, path, key));
}

Validation Authenticator::interpret(std::string_view body, AuthPath path, const std::string& key) {
  std::optional<Identity> identity;
  if (path == AuthPath::kBackend) {
    SessionDocument doc = ReadSessionDocument(body);
    if (std::optional<std::string> project_id = doc.GetProjectId()) {
      identity = Identity{std::move(*project_id), doc.IsAdmin()};
    }
  } else {
    // A validated token and an issued one are described alike.
    identity = IdentityOfIssuedToken(body);
  }
  if (!identity || identity->projectId.empty()) {
    return Validation{std::nullopt, Error{401, std::nullopt}};
  }
  tokens_.Set(key, *identity, TtlFromSeconds(cfg_.CacheItemTTL));
  return Validation{std::move(identity), std::nullopt};
}

}  // namespace scopegate
