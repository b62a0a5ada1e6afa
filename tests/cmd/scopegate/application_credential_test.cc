// Application credentials sent with Basic authentication: reading the header, the token
// request sent to Keystone, reading its answer, and the keys they are cached under.

#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/application_credential.h"
#include "cmd/scopegate/basic_auth.h"
#include "cmd/scopegate/validation_key.h"

namespace scopegate {
namespace {

namespace json = boost::json;

TEST(BasicAuthorizationTest, ReadsCredentialsOnlyFromWellFormedBasicValues) {
  struct Case {
    std::string value;
    bool sent;
    std::string id;  // empty: no credential read
    std::string secret;
  } cases[] = {
      // base64("app-id:s3cret") and variations of the scheme and blanks.
      {"Basic YXBwLWlkOnMzY3JldA==", true, "app-id", "s3cret"},
      {"basic YXBwLWlkOnMzY3JldA==", true, "app-id", "s3cret"},
      {"BASIC \t YXBwLWlkOnMzY3JldA==", true, "app-id", "s3cret"},
      // The ID ends at the first colon; the secret may hold more: "id:a:b".
      {"Basic aWQ6YTpi", true, "id", "a:b"},
      // One padding character: "ab:c" is YWI6Yw==, "abc:d" is YWJjOmQ=.
      {"Basic YWJjOmQ=", true, "abc", "d"},
      // Bytes outside ASCII pass as they are: "\xff:\x00".
      {"Basic /zoA", true, "\xff", std::string(1, '\0')},
      // Malformed: sent, but no credential.
      {"Basic", true, "", ""},
      {"Basic ", true, "", ""},
      {"Basic YXBwLWlkOnMzY3JldA", true, "", ""},     // padding missing
      {"Basic YXBwLWlkOnMzY3JldA=", true, "", ""},    // padding short
      {"Basic YXBw LWlkOnMzY3JldA==", true, "", ""},  // blank inside
      {"Basic YXBwLWlkOnMzY3JldA==,x", true, "", ""},
      {"Basic YXBw-WlkOnMzY3JldA==", true, "", ""},  // URL-safe alphabet
      {"Basic YXBwLWlkOnMzY3JldB==", true, "", ""},  // bits left over after the padding
      {"Basic =XBwLWlkOnMzY3JldA==", true, "", ""},  // padding first
      {"Basic YXBwLWlk", true, "", ""},              // "app-id": no colon
      {"Basic OnMzY3JldA==", true, "", ""},          // ":s3cret": empty ID
      {"Basic YXBwLWlkOg==", true, "", ""},          // "app-id:": empty secret
      // Other schemes, or none: not sent.
      {"", false, "", ""},
      {"Bearer YXBwLWlkOnMzY3JldA==", false, "", ""},
      {"BasicYXBwLWlkOnMzY3JldA==", false, "", ""},
      {"Basically YXBwLWlkOnMzY3JldA==", false, "", ""},
      {"YXBwLWlkOnMzY3JldA==", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    BasicAuthorization read = ReadBasicAuthorization(c.value);
    EXPECT_EQ(read.sent, c.sent);
    if (c.id.empty()) {
      EXPECT_FALSE(read.credential.has_value());
    } else {
      ASSERT_TRUE(read.credential.has_value());
      EXPECT_EQ(read.credential->id, c.id);
      EXPECT_EQ(read.credential->secret, c.secret);
    }
  }
}

TEST(ApplicationCredentialRequestTest, PostsTheCredentialAsJsonWithoutTheCatalog) {
  // A secret with characters JSON must escape arrives as it was sent.
  const ApplicationCredential credential{"4f1e", "se\"cr\\et\n\x01"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (const auto& [url, sent_to] : std::vector<std::pair<std::string, std::string>>{
           {"https://k:5000/v3/auth/tokens", "https://k:5000/v3/auth/tokens?nocatalog"},
           {"https://k/v3/auth/tokens?x=1", "https://k/v3/auth/tokens?x=1&nocatalog"}}) {
    SCOPED_TRACE(url);
    platform::ClientRequest request = ApplicationCredentialRequest(url, credential, deadline);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, sent_to);
    EXPECT_EQ(request.deadline, deadline);
    EXPECT_EQ(request.body_status, 201);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "Content-Type");
    EXPECT_EQ(request.headers[0].value, "application/json");
    const json::value body = json::parse(request.body);
    const json::value expected = json::parse(R"({"auth":{"identity":{
        "methods":["application_credential"],
        "application_credential":{"id":"4f1e","secret":"se\"cr\\et\n\u0001"}}}})");
    EXPECT_EQ(body, expected);
  }
}

TEST(IssuedTokenTest, ProjectAndAdministratorRuleAsForValidatedTokens) {
  struct Case {
    const char* body;
    std::optional<std::string> project;  // nullopt: refused
    bool admin;
  } cases[] = {
      // What Keystone answers for a member's credential (trimmed).
      {R"({"token":{"methods":["application_credential"],
           "project":{"domain":{"id":"default","name":"Default"},"id":"p1","name":"tenant-a"},
           "roles":[{"id":"r1","name":"member"},{"id":"r2","name":"reader"}],
           "application_credential":{"id":"ac","name":"grafana","restricted":true}}})",
       "p1", false},
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"p0","name":"admin"},
           "roles":[{"name":"reader"},{"name":"viewer"}]}})",
       "p0", true},
      // The administrator rule is the token's: the project must be "admin" in "default".
      {R"({"token":{"project":{"domain":{"id":"other"},"id":"p0","name":"admin"},
           "roles":[{"name":"admin"}]}})",
       "p0", false},
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"","name":"admin"},
           "roles":[{"name":"admin"}]}})",
       std::nullopt, false},
      {R"({"token":{"roles":[{"name":"admin"}]}})", std::nullopt, false},
      {R"({"error":{"code":401}})", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<Identity> identity = IdentityOfIssuedToken(c.body);
    ASSERT_EQ(identity.has_value(), c.project.has_value());
    if (!identity) continue;
    EXPECT_EQ(identity->projectId, *c.project);
    EXPECT_EQ(identity->is_admin, c.admin);
  }
}

TEST(ApplicationCredentialKeysTest, KeysAreTaggedDistinctAndHideTheSecret) {
  const ApplicationCredentialKeys keys;
  const std::vector<ApplicationCredential> credentials = {
      {"id", "secret"}, {"id", "secret2"}, {"id2", "secret"}, {"i", "d:secret"}};
  std::set<std::string> seen;
  for (const ApplicationCredential& c : credentials) {
    SCOPED_TRACE(c.id + ":" + c.secret);
    const std::string key(keys.Key(c).view());
    EXPECT_EQ(key.size(), 33u);
    // No token's key begins with this byte, so a token and a credential never share one.
    EXPECT_EQ(key[0], kApplicationCredentialKeyTag);
    EXPECT_NE(key[0], ValidationKey(AuthPath::kKeystone, "", c.secret).view()[0]);
    EXPECT_NE(key[0], ValidationKey(AuthPath::kBackend, "", c.secret).view()[0]);
    EXPECT_EQ(key.find(c.secret), std::string::npos);
    EXPECT_EQ(keys.Key(c), keys.Key(ApplicationCredential{c.id, c.secret}));
    seen.insert(key);
  }
  // "id" + "secret" and "i" + "d:secret" differ although their letters run alike: an ID
  // holds no colon, so the first colon of "<id>:<secret>" tells where the ID ends.
  EXPECT_EQ(seen.size(), credentials.size());
  // Another process (another object) has its own random key: the same credential gets
  // another key there, so a key is no unsalted digest of the secret.
  const ApplicationCredentialKeys other;
  EXPECT_NE(other.Key(credentials[0]), keys.Key(credentials[0]));
}

// The key is HMAC-SHA256 of "<id>:<secret>" under the process's key, as OpenSSL's own
// HMAC computes it, for secrets shorter and longer than a digest block.
TEST(ApplicationCredentialKeysTest, KeyIsHmacSha256OfIdColonSecret) {
  ApplicationCredentialKeys::Secret secret_key;
  for (size_t i = 0; i < secret_key.size(); ++i) secret_key[i] = static_cast<unsigned char>(7 * i);
  const ApplicationCredentialKeys keys(secret_key);
  for (const ApplicationCredential& c :
       {ApplicationCredential{"4f1e", "s"}, ApplicationCredential{"4f1e", std::string(200, 'z')}}) {
    const std::string material = c.id + ":" + c.secret;
    unsigned char want[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_key.data(), static_cast<int>(secret_key.size()),
         reinterpret_cast<const unsigned char*>(material.data()), material.size(), want, &length);
    ASSERT_EQ(length, 32u);
    const std::string key(keys.Key(c).view());
    EXPECT_EQ(key.substr(1), std::string(reinterpret_cast<const char*>(want), 32));
  }
}

}  // namespace
}  // namespace scopegate
