// Authentication: what a validation establishes about a caller's credentials,
// and the pieces of the validation exchange that need no service object.
//
// Everything here is a plain value or a pure function, safe to use from any
// thread. The exchange itself is Scopegate::authenticate (service.h).

#ifndef SCOPEGATE_CMD_SCOPEGATE_AUTH_H_
#define SCOPEGATE_CMD_SCOPEGATE_AUTH_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/scopegate/basic_auth.h"
#include "cmd/scopegate/error.h"
#include "platform/result/result.h"

namespace scopegate {

// The outcome of authenticate: a project ID (empty: all projects) or an Error.
struct authResult {
  std::string projectId;
  std::optional<Error> err;
};

// What a validation establishes about a set of credentials. It is cached and
// shared between coalesced callers; each request then applies its own
// all_projects field to it, so one caller's request never decides another's scope.
struct Identity {
  std::string projectId;
  bool is_admin = false;
};

// The outcome of one validation: an identity or an Error.
struct Validation {
  std::optional<Identity> identity;
  std::optional<Error> err;
};

// The path an identity is validated on: Keystone for tokens longer than 100
// bytes, the backend endpoint for the others.
enum class AuthPath { kBackend, kKeystone };

// The first byte of a validation key: the kind of credential it stands for.
inline constexpr char kBackendKeyTag = 'b';
inline constexpr char kKeystoneKeyTag = 'k';
inline constexpr char kApplicationCredentialKeyTag = 'a';  // application_credential.h

// A validation key's bytes (its kind's tag, then a 32-byte digest), held in place
// rather than on the heap: one is made for every request.
struct ValidationKeyBytes {
  std::array<char, 33> bytes{};
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const ValidationKeyBytes&) const = default;
};

// The validation key: the path's tag and an unambiguous digest of (path, cookie
// value, token), so that no two different credentials can share a cache entry or
// a validation, and raw tokens are not kept in long-lived memory.
ValidationKeyBytes ValidationKey(AuthPath path, std::string_view cookie, std::string_view token);

// A caller's credentials as read from the request's header, and what the
// validation cache knew of them when it was asked.
struct Credentials {
  AuthPath path = AuthPath::kBackend;
  std::string cookie;      // the session cookie's value, "" when there is none
  std::string_view token;  // the X-Auth-Token header's value, in the request
  ValidationKeyBytes key;
  std::optional<Identity> cached;  // set when the cache vouched for them
  // Without a token: what Authorization said of Basic authentication. With a
  // credential in it, the path is Keystone's and the key the credential's
  // (application_credential.h).
  BasicAuthorization basic;
};

// The Keystone validation URL for an address and an auth path, or the URL
// reader's message when "https://" + address + ":" + auth_url is no URL.
platform::Result<std::string> KeystoneUrl(std::string_view address, std::string_view auth_url);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_AUTH_H_
