#include "cmd/scopegate/validation_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

namespace scopegate {

namespace {

static_assert(sizeof(ValidationKeyBytes::bytes) == 1 + SHA256_DIGEST_LENGTH);

// The digest's algorithm is looked up once per process and its context kept per thread:
// OpenSSL's one-shot SHA256() and HMAC() look the algorithm up again on every call, under
// a lock. Either may be null when OpenSSL is out of memory.
const EVP_MD* Sha256() {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kSha256;
}

EVP_MD_CTX* ThreadDigest() {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

bool Update(EVP_MD_CTX* ctx, std::string_view s) {
  return EVP_DigestUpdate(ctx, s.data(), s.size()) == 1;
}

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
  return EVP_DigestUpdate(ctx, length.data(), length.size()) == 1 && Update(ctx, s);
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

ValidationKeyBytes ValidationKey(AuthPath path, std::string_view cookie, std::string_view token) {
  const char tag = path == AuthPath::kKeystone ? kKeystoneKeyTag : kBackendKeyTag;
  ValidationKeyBytes key;
  key.bytes[0] = tag;
  auto* digest = reinterpret_cast<unsigned char*>(key.bytes.data() + 1);
  // The pieces are fed as they are, each after its length: no copy of a secret is made.
  EVP_MD_CTX* ctx = ThreadDigest();
  const bool done =
      Sha256() != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, Sha256(), nullptr) == 1 &&
      Update(ctx, std::string_view(&tag, 1)) && UpdateLengthPrefixed(ctx, cookie) &&
      UpdateLengthPrefixed(ctx, token) && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
  if (!done) {
    // Out of memory inside OpenSSL: the one-shot form, with a copy that is wiped after.
    std::string material(1, tag);
    AppendLengthPrefixed(&material, cookie);
    AppendLengthPrefixed(&material, token);
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    OPENSSL_cleanse(material.data(), material.size());
  }
  return key;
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
  ValidationKeyBytes key;
  key.bytes[0] = kApplicationCredentialKeyTag;
  auto* mac = reinterpret_cast<unsigned char*>(key.bytes.data() + 1);

  // HMAC (RFC 2104): H(outer pad, H(inner pad, "<id>:<secret>")). The pieces are fed as
  // they are: no copy of the secret is made.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> inner;
  EVP_MD_CTX* c = ThreadDigest();
  const bool done = Sha256() != nullptr && c != nullptr &&
                    EVP_DigestInit_ex2(c, Sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(c, inner_pad_.data(), inner_pad_.size()) == 1 &&
                    Update(c, credential.id) && Update(c, ":") && Update(c, credential.secret) &&
                    EVP_DigestFinal_ex(c, inner.data(), nullptr) == 1 &&
                    EVP_DigestInit_ex2(c, Sha256(), nullptr) == 1 &&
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

}  // namespace scopegate
