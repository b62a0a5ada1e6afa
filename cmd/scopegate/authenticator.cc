#include "cmd/scopegate/authenticator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "cmd/scopegate/identity.h"
#include "cmd/scopegate/metrics.h"
#include "platform/codec/cookie.h"
#include "platform/codec/url.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// The length of a piece of the validation key's material, as the eight bytes that precede
// the piece (least significant first), so that no two splits of the material read alike.
std::array<unsigned char, 8> LengthPrefix(std::string_view s) {
  std::array<unsigned char, 8> length;
  const uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xff);
  return length;
}

void AppendLengthPrefixed(std::string* out, std::string_view s) {
  const std::array<unsigned char, 8> length = LengthPrefix(s);
  out->append(reinterpret_cast<const char*>(length.data()), length.size());
  out->append(s);
}

bool UpdateLengthPrefixed(EVP_MD_CTX* ctx, std::string_view s) {
  const std::array<unsigned char, 8> length = LengthPrefix(s);
  return EVP_DigestUpdate(ctx, length.data(), length.size()) == 1 &&
         EVP_DigestUpdate(ctx, s.data(), s.size()) == 1;
}

// Tokens longer than this are Keystone tokens.
constexpr size_t kMaxBackendTokenLength = 100;

std::chrono::nanoseconds TtlFromSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

// Reads the credentials of `req` into `creds`; false when there is no token.
bool ReadCredentials(const platform::HttpRequest& req, Credentials& creds) {
  auto token_it = req.find("X-Auth-Token");
  if (token_it == req.end() || token_it->value().empty()) return false;
  creds.token = token_it->value();

  std::string cookie_name = "session";
  if (auto it = req.find("X-Session-Id"); it != req.end() && !it->value().empty()) {
    cookie_name.push_back(it->value()[0]);
  }
  std::vector<std::string_view> cookie_lines;
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    cookie_lines.push_back(it->value());
  }
  creds.cookie = platform::FindCookie(cookie_lines, cookie_name);

  creds.path =
      creds.token.size() > kMaxBackendTokenLength ? AuthPath::kKeystone : AuthPath::kBackend;
  creds.key = ValidationKey(creds.path, creds.cookie, creds.token);
  return true;
}

}  // namespace

ValidationKeyBytes ValidationKey(AuthPath path, std::string_view cookie, std::string_view token) {
  // The digest's algorithm is looked up once per process and its context kept per thread:
  // OpenSSL's one-shot SHA256() looks the algorithm up again on every call, under a lock.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const unsigned char tag = path == AuthPath::kKeystone ? 'k' : 'b';
  static_assert(sizeof(ValidationKeyBytes::bytes) == SHA256_DIGEST_LENGTH);
  ValidationKeyBytes key;
  auto* digest = reinterpret_cast<unsigned char*>(key.bytes.data());
  // The pieces are fed as they are, each after its length: no copy of a secret is made.
  const bool done =
      kSha256 != nullptr && ctx != nullptr &&
      EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), &tag, 1) == 1 && UpdateLengthPrefixed(ctx.get(), cookie) &&
      UpdateLengthPrefixed(ctx.get(), token) && EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1;
  if (!done) {
    // Out of memory inside OpenSSL: the one-shot form, with a copy that is wiped after.
    std::string material;
    material.push_back(static_cast<char>(tag));
    AppendLengthPrefixed(&material, cookie);
    AppendLengthPrefixed(&material, token);
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    OPENSSL_cleanse(material.data(), material.size());
  }
  return key;
}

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
  // the README).
  auto validate = [&]() -> boost::asio::awaitable<Validation> {
    co_return co_await validateToken(key_text, creds.path, creds.cookie, token_text);
  };
  co_return co_await group_.Do(key_text, validate);
}

boost::asio::awaitable<Validation> Authenticator::validateToken(const std::string& key,
                                                                AuthPath path,
                                                                const std::string& cookie,
                                                                const std::string& token) {
  // Looked up again (not counted: the caller's lookup was): a validation of the same
  // credential may have filled the cache since.
  if (auto entry = tokens_.Get(key)) {
    if (!entry->Expired(tokens_.Now())) co_return Validation{entry->value, std::nullopt};
    tokens_.Delete(key);
  }

  logger_.Debug({{"msg", LogValue::Text("Validate token")}});

  ValidationRecord record = metrics_.StartValidation(path);
  std::string url;
  if (path == AuthPath::kKeystone) {
    if (!keystone_url_error_.empty()) {
      logger_.Error({{"err", LogValue::Error(keystone_url_error_)}});
      co_return record(Validation{std::nullopt, Error{500, keystone_url_error_}});
    }
    url = keystone_url_;
  } else {
    url = cfg_.BackendAuthUrl;
  }

  // A place among the exchanges in flight, waited for within the exchange's own limit.
  const auto deadline = std::chrono::steady_clock::now() + kIdentityCallTimeLimit;
  platform::CallLimit::Permit place = co_await calls_.Acquire(deadline);
  if (!place) {
    std::string cause = "Get \"" + url + "\": exchange time limit of " +
                        std::to_string(std::chrono::milliseconds(kIdentityCallTimeLimit).count()) +
                        " ms reached while waiting for one of " +
                        std::to_string(kIdentityCallsInFlight) + " identity calls in flight";
    logger_.Error({{"err", LogValue::Error(cause)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(cause)}});
  }

  platform::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.deadline = deadline;
  request.headers = {
      {"Cookie", platform::FormatCookie("session", cookie)},
      {"X-Auth-Token", token},
      {"X-Subject-Token", token},
  };
  platform::Result<platform::ClientAnswer> answer =
      co_await keystone_client_.Send(std::move(request));
  if (!answer) {
    std::string cause = answer.error().message();
    logger_.Error({{"err", LogValue::Error(cause)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(cause)}});
  }
  if (answer->status != 200) co_return record(Validation{std::nullopt, Error{401, std::nullopt}});

  // A body cut short (the time limit ran out while reading) is interpreted as read.
  logger_.Info({{"msg", LogValue::Bytes(answer->body)}});
  co_return record(interpret(answer->body, path, key));
}

Validation Authenticator::interpret(std::string_view body, AuthPath path, const std::string& key) {
  std::optional<std::string> project_id;
  bool is_admin = false;
  if (path == AuthPath::kKeystone) {
    ValidatedToken doc = ReadValidatedToken(body);
    project_id = doc.token.GetProjectId();
    is_admin = doc.token.IsAdmin();
  } else {
    SessionDocument doc = ReadSessionDocument(body);
    project_id = doc.GetProjectId();
    is_admin = doc.IsAdmin();
  }
  if (!project_id || project_id->empty()) return Validation{std::nullopt, Error{401, std::nullopt}};

  Identity identity{std::move(*project_id), is_admin};
  tokens_.Set(key, identity, TtlFromSeconds(cfg_.CacheItemTTL));
  return Validation{std::move(identity), std::nullopt};
}

}  // namespace scopegate
