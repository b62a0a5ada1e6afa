// The keys under which credentials are cached and coalesced (validation keys).
//
// A key is 33 bytes: a tag byte naming the kind of credential it stands for, then a
// 32-byte digest of the credential. Keys of different kinds never collide (their tags
// differ), keys of different credentials of one kind only by a digest collision, and no
// key shows the credential it was made from:
//   - 'b' (backend path) and 'k' (Keystone path): SHA-256 of the tag, then the session
//     cookie's value and the token, each after its length (ValidationKey);
//   - 'a' (an application credential, basic_auth.h): HMAC-SHA256 of "<id>:<secret>"
//     under a key drawn at random per process (ApplicationCredentialKeys), so that a key
//     in memory cannot be checked against a guessed secret without the process's key.
//
// Thread-safety: ValidationKey and ApplicationCredentialKeys::Key may be called from any
// thread at once; each keeps its digest context per thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_VALIDATION_KEY_H_
#define SCOPEGATE_CMD_SCOPEGATE_VALIDATION_KEY_H_

#include <array>
#include <cstddef>
#include <string_view>

#include "cmd/scopegate/basic_auth.h"

namespace scopegate {

// The path an identity is validated on: Keystone for tokens longer than 100 bytes, the
// backend endpoint for the others, and Keystone's token issuing for an application
// credential sent without a token.
enum class AuthPath { kBackend, kKeystone, kApplicationCredential };

// The first byte of a validation key: the kind of credential it stands for.
inline constexpr char kBackendKeyTag = 'b';
inline constexpr char kKeystoneKeyTag = 'k';
inline constexpr char kApplicationCredentialKeyTag = 'a';

// A validation key's bytes (its kind's tag, then a 32-byte digest), held in place
// rather than on the heap: one is made for every request.
struct ValidationKeyBytes {
  std::array<char, 33> bytes{};
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const ValidationKeyBytes&) const = default;
};

// The key of a token on `path` (kBackend or kKeystone) with its session cookie's value.
ValidationKeyBytes ValidationKey(AuthPath path, std::string_view cookie, std::string_view token);

// Makes the keys of application credentials. One per process, made at start-up (a given
// key is for tests).
class ApplicationCredentialKeys {
 public:
  using Secret = std::array<unsigned char, 32>;

  ApplicationCredentialKeys();  // with a key drawn at random
  explicit ApplicationCredentialKeys(const Secret& key);
  ~ApplicationCredentialKeys();
  ApplicationCredentialKeys(const ApplicationCredentialKeys&) = delete;
  ApplicationCredentialKeys& operator=(const ApplicationCredentialKeys&) = delete;

  ValidationKeyBytes Key(const ApplicationCredential& credential) const;

 private:
  static constexpr size_t kBlockSize = 64;  // SHA-256's

  Secret key_{};
  // The key padded to a block and masked, as HMAC hashes it before the message and
  // before the inner digest. HMAC is computed from them with the thread's own digest
  // context, as a token's key is: OpenSSL's MAC objects, made or copied per use, share
  // reference counts between all threads.
  std::array<unsigned char, kBlockSize> inner_pad_{};
  std::array<unsigned char, kBlockSize> outer_pad_{};
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_VALIDATION_KEY_H_
