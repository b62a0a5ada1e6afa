// The exchange of an application credential (basic_auth.h) for a token at
// Keystone: what is sent and how the answer is read.
//
// A caller without a token may send an application credential instead. The
// service asks Keystone for a token in its name (POST to the token URL with the
// application_credential method) and reads the identity of the token Keystone
// issues (201 Created, the token's description in the body: its project, its
// roles) exactly as it reads a validated token: the same project, the same
// administrator rule. The Authenticator sends the exchange and caches and
// coalesces its outcome like a validation, under the credential's own key
// (validation_key.h).
//
// Pure functions, safe on any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_
#define SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/scopegate/authenticator.h"
#include "cmd/scopegate/basic_auth.h"
#include "platform/client/curl_client.h"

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

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_APPLICATION_CREDENTIAL_H_
