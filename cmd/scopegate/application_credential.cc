/*
 * Covers both ends of obtaining a token with an application credential:
 * ApplicationCredentialRequest builds the POST around the JSON from ApplicationCredentialAuthBody,
 * and IdentityOfIssuedToken reads the answer's body.
 */
#include "cmd/scopegate/application_credential.h"

#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/identity.h"

namespace scopegate {

std::string ApplicationCredentialAuthBody(const ApplicationCredential& credential) {
  namespace json = boost::json;
  // Built from the inside out, each object moved into its parent, giving
  // {"auth":{"identity":{"methods":[...],"application_credential":{"id":...,"secret":...}}}}.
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
  // The URL may already carry a query: "/tokens" becomes "/tokens?nocatalog", and "/tokens?a=1"
  // becomes "/tokens?a=1&nocatalog".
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
  // An empty ID is refused like an absent one, because ExpressionAdjuster takes an empty scope to
  // mean all projects.
  if (!project_id || project_id->empty()) return std::nullopt;
  return Identity{std::move(*project_id), doc.token.IsAdmin()};
}

}  // namespace scopegate
