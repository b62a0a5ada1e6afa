#include "cmd/scopegate/application_credential.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <random>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/identity.h"

namespace scopegate {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

bool Update(EVP_MAC_CTX* ctx, std::string_view s) {
  return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(s.data()), s.size()) == 1;
}

}  // namespace

std::string ApplicationCredentialAuthBody(const ApplicationCredential& credential) {
  namespace json = boost::json;
  json::object secret;
  secret["id"] = credential.id;
  secret["secret"] = credential.secret;
  json::object identity;
  identity["methods"] = json::array{"application_credential"};
  identity["application_credential"] = std::move(secret);
  json::object auth;
  auth["identity"] = std::move(identity);
  json::object body;
  body["auth"] = std::move(auth);
  return json::serialize(body);
}

platform::ClientRequest ApplicationCredentialRequest(
    std::string_view token_url, const ApplicationCredential& credential,
    std::chrono::steady_clock::time_point deadline) {
  platform::ClientRequest request;
  request.method = "POST";
  request.url = std::string(token_url);
  request.url.append(token_url.find('?') == std::string_view::npos ? "?" : "&").append("nocatalog");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = ApplicationCredentialAuthBody(credential);
  request.body_status = kTokenIssuedStatus;
  request.deadline = deadline;
  return request;
}

std::optional<Identity> IdentityOfIssuedToken(std::string_view body) {
  ValidatedToken doc = ReadValidatedToken(body);
  std::optional<std::string> project_id = doc.token.GetProjectId();
  if (!project_id || project_id->empty()) return std::nullopt;
  return Identity{std::move(*project_id), doc.token.IsAdmin()};
}

ApplicationCredentialKeys::ApplicationCredentialKeys() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // OpenSSL's generator could not be seeded: the system's, which rarely fails alike.
    std::random_device device;
    for (unsigned char& b : key_) b = static_cast<unsigned char>(device());
  }
}

ApplicationCredentialKeys::~ApplicationCredentialKeys() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

ValidationKeyBytes ApplicationCredentialKeys::Key(const ApplicationCredential& credential) const {
  // The MAC's algorithm is looked up once per process: the one-shot HMAC() looks it up again
  // on every call, under a lock.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ValidationKeyBytes key;
  key.bytes[0] = kApplicationCredentialKeyTag;
  auto* mac = reinterpret_cast<unsigned char*>(key.bytes.data() + 1);
  constexpr size_t kMacSize = sizeof(key.bytes) - 1;
  static_assert(kMacSize == 32);

  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                               OSSL_PARAM_construct_end()};
  MacCtx ctx(kHmac != nullptr ? EVP_MAC_CTX_new(kHmac) : nullptr);
  size_t written = 0;
  // The pieces are fed as they are: no copy of the secret is made.
  const bool done = ctx != nullptr &&
                    EVP_MAC_init(ctx.get(), key_.data(), key_.size(), params) == 1 &&
                    Update(ctx.get(), credential.id) && Update(ctx.get(), ":") &&
                    Update(ctx.get(), credential.secret) &&
                    EVP_MAC_final(ctx.get(), mac, &written, kMacSize) == 1 && written == kMacSize;
  if (!done) {
    // Out of memory inside OpenSSL: the one-shot form, with a copy that is wiped after.
    std::string material = credential.id + ":" + credential.secret;
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(material.data()), material.size(), mac, &length);
    OPENSSL_cleanse(material.data(), material.size());
  }
  return key;
}

bool ReadApplicationCredential(const platform::HttpRequest& req,
                               const ApplicationCredentialKeys& keys, Credentials& creds) {
  auto it = req.find(boost::beast::http::field::authorization);
  if (it == req.end()) return false;
  creds.basic = ReadBasicAuthorization(it->value());
  if (!creds.basic.credential) return false;
  creds.path = AuthPath::kKeystone;
  creds.key = keys.Key(*creds.basic.credential);
  return true;
}

}  // namespace scopegate
