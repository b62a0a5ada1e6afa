// Credential extraction, the validation exchange and the reading of identity
// documents.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "cmd/scopegate/application_credential.h"
#include "cmd/scopegate/identity.h"
#include "cmd/scopegate/service.h"
#include "platform/codec/cookie.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// Tokens longer than this are Keystone tokens.
constexpr size_t kMaxBackendTokenLength = 100;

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

std::chrono::nanoseconds TtlFromSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

// The outcome for a caller whose credentials are known good, once the form is read:
// the identity's project. Each request decides for itself whether it asks for all
// projects; only an administrator's request is granted.
authResult Grant(Call& call, Identity& identity, const std::optional<Error>& unread) {
  if (unread) return authResult{"", unread};
  std::string project_id = std::move(identity.projectId);
  if (AllProjectsRequested(call.FormValue("all_projects")) && identity.is_admin) {
    project_id.clear();
  }
  return authResult{std::move(project_id), std::nullopt};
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
  const char tag = path == AuthPath::kKeystone ? kKeystoneKeyTag : kBackendKeyTag;
  static_assert(sizeof(ValidationKeyBytes::bytes) == 1 + SHA256_DIGEST_LENGTH);
  ValidationKeyBytes key;
  key.bytes[0] = tag;
  auto* digest = reinterpret_cast<unsigned char*>(key.bytes.data() + 1);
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

std::optional<authResult> Scopegate::AuthenticateNow(Call& call, Credentials& creds) {
  platform::HttpRequest& req = call.request();
  auto token_it = req.find("X-Auth-Token");
  if (token_it == req.end() || token_it->value().empty()) {
    // Without a token, an application credential sent with Basic authentication.
    if (!ReadApplicationCredential(req, app_credential_keys, creds)) {
      return authResult{"", Error{401, std::nullopt}};
    }
  } else {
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
  }

  // A credential the cache vouches for is answered from it at once; only the others go
  // through the coalescer to a validation exchange.
  // One reading of the cache's clock serves the lookup and the expiry check.
  const auto now = tokens->Now();
  if (auto entry = metrics.CacheGet(*tokens, creds.key.view(), now);
      entry && !entry->Expired(now)) {
    creds.cached = std::move(entry->value);
    if (std::optional<std::optional<Error>> unread = call.ReadFormNow()) {
      return Grant(call, *creds.cached, *unread);
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<authResult> Scopegate::authenticate(Call& call, Credentials& creds) {
  Validation v;
  if (creds.cached) {
    v.identity = std::move(creds.cached);
  } else {
    const std::string key_text(creds.key.view());
    const std::string token_text(creds.token);
    // A named operation, not a temporary in the co_await expression: g++ 12 frees such a
    // temporary twice when a suspended coroutine is destroyed.
    auto validate = [&]() -> boost::asio::awaitable<Validation> {
      if (creds.basic.credential) {
        co_return co_await ExchangeApplicationCredential(key_text, *creds.basic.credential);
      }
      co_return co_await validateToken(key_text, creds.path, creds.cookie, token_text);
    };
    v = co_await group.Do(key_text, validate);
  }
  if (v.err) co_return authResult{"", std::move(v.err)};

  // The form, body included, is read only now that the credentials are known good.
  const std::optional<Error> unread = co_await call.ReadForm();
  co_return Grant(call, *v.identity, unread);
}

boost::asio::awaitable<Validation> Scopegate::validateToken(const std::string& key, AuthPath path,
                                                            const std::string& cookie,
                                                            const std::string& token) {
  // Looked up again (not counted: the caller's lookup was): a validation of the same
  // credential may have filled the cache since.
  if (auto entry = tokens->Get(key)) {
    if (!entry->Expired(tokens->Now())) co_return Validation{entry->value, std::nullopt};
    tokens->Delete(key);
  }

  logger->Debug({{"msg", LogValue::Text("Validate token")}});

  ValidationRecord record = metrics.StartValidation(path);
  std::string url;
  if (path == AuthPath::kKeystone) {
    if (!keystone_url_error_.empty()) {
      logger->Error({{"err", LogValue::Error(keystone_url_error_)}});
      co_return record(Validation{std::nullopt, Error{500, keystone_url_error_}});
    }
    url = keystone_url_;
  } else {
    url = cfg.BackendAuthUrl;
  }

  // A place among the exchanges in flight, waited for within the exchange's own limit.
  const auto deadline = std::chrono::steady_clock::now() + kIdentityCallTimeLimit;
  platform::CallLimit::Permit place = co_await identity_calls.Acquire(deadline);
  if (!place) {
    std::string cause = "Get \"" + url + "\": exchange time limit of " +
                        std::to_string(std::chrono::milliseconds(kIdentityCallTimeLimit).count()) +
                        " ms reached while waiting for one of " +
                        std::to_string(kIdentityCallsInFlight) + " identity calls in flight";
    logger->Error({{"err", LogValue::Error(cause)}});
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
  platform::ClientResult answer = co_await keystoneClient.Send(std::move(request));
  if (!answer.ok) {
    logger->Error({{"err", LogValue::Error(answer.error)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(answer.error)}});
  }
  if (answer.status != 200) co_return record(Validation{std::nullopt, Error{401, std::nullopt}});

  // A body cut short (the time limit ran out while reading) is interpreted as read.
  logger->Info({{"msg", LogValue::Bytes(answer.body)}});
  co_return record(interpret(answer.body, path, key));
}

Validation Scopegate::interpret(std::string_view body, AuthPath path, const std::string& key) {
  std::optional<std::string> project_id;
  bool is_admin = false;
  if (path == AuthPath::kKeystone) {
    ValidatedToken doc = ReadValidatedToken(body);
    project_id = doc.token.GetProjectId();
    is_admin = doc.token.IsAdmin();
  } else {
    Session doc = ReadSession(body);
    project_id = doc.GetProjectId();
    is_admin = doc.IsAdmin();
  }
  if (!project_id || project_id->empty()) return Validation{std::nullopt, Error{401, std::nullopt}};

  Identity identity{std::move(*project_id), is_admin};
  tokens->Set(key, identity, TtlFromSeconds(cfg.CacheItemTTL));
  return Validation{std::move(identity), std::nullopt};
}

}  // namespace scopegate
