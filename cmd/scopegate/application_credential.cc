#include "cmd/scopegate/application_credential.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <random>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/identity.h"

namespace scopegate {

namespace {

bool Update(EVP_MD_CTX* ctx, std::string_view s) {
  return EVP_DigestUpdate(ctx, s.data(), s.size()) == 1;
}

ApplicationCredentialKeys::Secret RandomSecret() {
  ApplicationCredentialKeys::Secret key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // OpenSSL's generator could not be seeded: the system's, which rarely fails alike.
    std::random_device device;
    for (unsigned char& b : key) b = static_cast<unsigned char>(device());
  }
  return key;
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

ApplicationCredentialKeys::ApplicationCredentialKeys()
    : ApplicationCredentialKeys(RandomSecret()) {}

ApplicationCredentialKeys::ApplicationCredentialKeys(const Secret& key) : key_(key) {
  static_assert(sizeof(Secret) <= kBlockSize);
  inner_pad_.fill(0x36);
  outer_pad_.fill(0x5c);
  for (size_t i = 0; i < key_.size(); ++i) {
    inner_pad_[i] ^= key_[i];
    outer_pad_[i] ^= key_[i];
  }
}

ApplicationCredentialKeys::~ApplicationCredentialKeys() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(inner_pad_.data(), inner_pad_.size());
  OPENSSL_cleanse(outer_pad_.data(), outer_pad_.size());
}

ValidationKeyBytes ApplicationCredentialKeys::Key(const ApplicationCredential& credential) const {
  // The digest's algorithm is looked up once per process and its context kept per thread,
  // as for tokens' keys (ValidationKey).
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());

  ValidationKeyBytes key;
  key.bytes[0] = kApplicationCredentialKeyTag;
  auto* mac = reinterpret_cast<unsigned char*>(key.bytes.data() + 1);
  static_assert(sizeof(key.bytes) - 1 == SHA256_DIGEST_LENGTH);

  // HMAC (RFC 2104): H(outer pad, H(inner pad, "<id>:<secret>")). The pieces are fed as
  // they are: no copy of the secret is made.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> inner;
  EVP_MD_CTX* c = ctx.get();
  const bool done = kSha256 != nullptr && c != nullptr &&
                    EVP_DigestInit_ex2(c, kSha256, nullptr) == 1 &&
                    EVP_DigestUpdate(c, inner_pad_.data(), inner_pad_.size()) == 1 &&
                    Update(c, credential.id) && Update(c, ":") && Update(c, credential.secret) &&
                    EVP_DigestFinal_ex(c, inner.data(), nullptr) == 1 &&
                    EVP_DigestInit_ex2(c, kSha256, nullptr) == 1 &&
                    EVP_DigestUpdate(c, outer_pad_.data(), outer_pad_.size()) == 1 &&
                    EVP_DigestUpdate(c, inner.data(), inner.size()) == 1 &&
                    EVP_DigestFinal_ex(c, mac, nullptr) == 1;
  OPENSSL_cleanse(inner.data(), inner.size());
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
