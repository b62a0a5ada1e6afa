// Basic authentication: the application credential a caller sends in
// `Authorization: Basic base64(<application credential ID>:<secret>)`, the form
// every Prometheus client and Grafana's data source can send on every request.
//
// Reading is a pure function of the header's value, safe on any thread. The
// secret is kept only in the request's own ApplicationCredential and in the
// exchange that sends it to Keystone: it is never logged, never forwarded and
// never kept past the request (the cache holds a keyed digest of it, see
// application_credential.h).

#ifndef SCOPEGATE_CMD_SCOPEGATE_BASIC_AUTH_H_
#define SCOPEGATE_CMD_SCOPEGATE_BASIC_AUTH_H_

#include <optional>
#include <string>
#include <string_view>

namespace scopegate {

// The challenge that goes with a 401 answer to a caller who sent Basic credentials.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"scopegate\"";

// An application credential as the caller sent it.
struct ApplicationCredential {
  std::string id;      // never empty, never holds a colon
  std::string secret;  // never empty; may hold colons
};

// What an Authorization header says about Basic authentication.
struct BasicAuthorization {
  // The header names the Basic scheme (letter case aside), well formed or not: a
  // refusal then carries kBasicChallenge.
  bool sent = false;
  // Set when the credentials are well formed: after the scheme, one or more blanks
  // and exactly one padded base64 text (standard alphabet, nothing after it) that
  // decodes to an ID, a colon and a secret, neither of them empty. The ID ends at the
  // first colon.
  std::optional<ApplicationCredential> credential;
};

// Reads the value of a request's first Authorization header (surrounding blanks
// already removed). Another scheme, or no scheme at all, is "not sent".
BasicAuthorization ReadBasicAuthorization(std::string_view value);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_BASIC_AUTH_H_
