// The exchange of an application credential (basic_auth.h) for a token at
// Keystone, and what the service keeps of it.
//
// A caller without a token may send an application credential instead. The
// service asks Keystone for a token in its name (POST to the token URL with the
// application_credential method) and reads the identity of the token Keystone
// issues (201 Created, the token's description in the body: its project, its
// roles) exactly as it reads a validated token: the same project, the same
// administrator rule. The outcome is cached and coalesced like a validation,
// under a key that no token's key can have and from which the secret cannot be
// read back.
//
// Everything here but ApplicationCredentialKeys is a pure function. The
// exchange itself is Scopegate::ExchangeApplicationCredential.

#ifndef SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_
#define SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/scopegate/auth.h"
#include "cmd/scopegate/basic_auth.h"
#include "platform/client/http_client.h"
#include "platform/http/http_message.h"

namespace scopegate {

// The status of Keystone's answer to a token request that it grants.
inline constexpr long kTokenIssuedStatus = 201;

// The JSON body of the token request for `credential`:
// {"auth":{"identity":{"methods":["application_credential"],
//   "application_credential":{"id":ID,"secret":SECRET}}}}
std::string ApplicationCredentialAuthBody(const ApplicationCredential& credential);

// The token request for `credential` at `token_url` (Keystone's token URL, as
// validations use it), with "nocatalog" added to its query: the service catalog is
// of no use here and can be large. It ends by `deadline`; the body of an answer
// other than 201 is not read.
platform::ClientRequest ApplicationCredentialRequest(
    std::string_view token_url, const ApplicationCredential& credential,
    std::chrono::steady_clock::time_point deadline);

// The identity of the token Keystone issued, read from the body of its 201 answer as
// a validated token's description is (identity.h): nullopt when the token names no
// project.
std::optional<Identity> IdentityOfIssuedToken(std::string_view body);

// Makes the cache and coalescer keys of application credentials. Each key's first
// byte is kApplicationCredentialKeyTag, which no token's key begins with
// (ValidationKey), followed by HMAC-SHA256 of "<id>:<secret>" under a key drawn at
// random when the object is made: within a process equal credentials get equal
// keys, and a key in memory cannot be checked against a guessed secret without the
// process's own key.
//
// One per process, made at start-up (a given key is for tests). Key is safe to call
// from any thread at once.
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

// Reads the first Authorization header of `req` into creds.basic. When it holds a
// well-formed credential, also sets creds.path to Keystone's and creds.key to the
// credential's key, and returns true; returns false otherwise (no header, another
// scheme, or malformed Basic credentials: the caller is refused).
bool ReadApplicationCredential(const platform::HttpRequest& req,
                               const ApplicationCredentialKeys& keys, Credentials& creds);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_
