// The validation key and the Keystone validation URL.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "cmd/scopegate/auth.h"
#include "platform/codec/url.h"

namespace scopegate {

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

}  // namespace scopegate
