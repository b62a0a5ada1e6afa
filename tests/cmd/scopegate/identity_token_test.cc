/*
 * Feeds token documents to ReadValidatedToken as text and checks what comes out: the project, its
 * domain, the role names and the administrator verdict. Summarize flattens the parsed token into a
 * Summary, so that a table row is compared and reported in one statement. The project ID has a
 * test of its own, because Summarize counts on it being present whatever the document holds.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/scopegate/identity.h"

namespace scopegate {
namespace {

using Texts = std::vector<std::string>;

// Everything a token document holds, and the verdicts drawn from it.
struct Summary {
  std::string project_id;
  std::string project_name;
  std::string domain_id;
  Texts roles;
  bool admin = false;
  bool operator==(const Summary&) const = default;
};

// GetProjectId returns an optional that is dereferenced without a check; ProjectIdAlwaysPresent
// below holds the rule this depends on. Role names keep the order of the document, which the
// comparison relies on.
Summary Summarize(const ValidatedToken& doc) {
  const Token& t = doc.token;
  Summary out{*t.GetProjectId(), t.Project.Name, t.Project.Domain.Id, {}, t.IsAdmin()};
  for (const TokenRole& role : t.Roles) out.roles.push_back(role.Name);
  return out;
}

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints the
// fields and not raw bytes.
void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{id=\"" << s.project_id << "\" name=\"" << s.project_name << "\" domain=\"" << s.domain_id
      << "\" roles=";
  for (const std::string& r : s.roles) *os << '"' << r << "\" ";
  *os << "admin=" << s.admin << "}";
}

// The rights need three things together: a project named "admin", a domain whose ID is "default",
// and a role "admin" or "viewer". Values are compared with case, so "Admin" or "Default" bars
// them, and a missing domain reads as empty and bars them too.
TEST(ReadValidatedToken, AdministratorRules) {
  struct Case {
    std::string_view body;
    Summary want;
  };
  // In the last row the three escaped bytes are the Kelvin sign, which folds onto k, so the member
  // still matches "token". The literal is split there because the "e" that follows is a hex digit
  // and would be drawn into the escape.
  const Case cases[] = {
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},
           "roles":[{"name":"member"},{"name":"viewer"}],"expires_at":"2030-01-01T00:00:00Z"}})",
       {"p1", "admin", "default", {"member", "viewer"}, true}},
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},
           "roles":[{"name":"admin"}]}})",
       {"p1", "admin", "default", {"admin"}, true}},
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"Admin"},
           "roles":[{"name":"admin"}]}})",
       {"p1", "Admin", "default", {"admin"}, false}},
      {R"({"token":{"project":{"domain":{"id":"Default"},"id":"p1","name":"admin"},
           "roles":[{"name":"admin"}]}})",
       {"p1", "admin", "Default", {"admin"}, false}},
      {R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},
           "roles":[{"name":"member"}]}})",
       {"p1", "admin", "default", {"member"}, false}},
      {R"({"token":{"project":{"id":"p1","name":"admin"},"roles":[{"name":"admin"}]}})",
       {"p1", "admin", "", {"admin"}, false}},
      // Case-insensitive member names at every level.
      {R"({"TOKEN":{"Project":{"Domain":{"ID":"default"},"Id":"p1","NAME":"admin"},
           "Roles":[{"Name":"viewer"}]}})",
       {"p1", "admin", "default", {"viewer"}, true}},
      {"{\"to\xe2\x84\xaa"
       "en\":{\"project\":{\"id\":\"p1\"}}}",
       {"p1", "", "", {}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(ReadValidatedToken(c.body)), c.want) << c.body;
}

// The project ID is always present; it is empty whenever the document names none.
TEST(ReadValidatedToken, ProjectIdAlwaysPresent) {
  struct Case {
    std::string_view body;
    std::string want;
  };
  // In the last row a second document follows the first, which makes the whole body unreadable, so
  // "p1" is not picked up.
  const Case cases[] = {
      {R"({"token":{"project":{"id":"p1"}}})", "p1"},
      {R"({"token":{"project":{"id":""}}})", ""},
      {R"({"token":{"roles":[{"name":"admin"}]}})", ""},  // unscoped
      {R"({"project":{"id":"p1"}})", ""},                 // no "token"
      {R"({"token":{"project":{"id":5}}})", ""},
      {R"({"token":{"project":"p1"}})", ""},
      {R"({"token":"p1"})", ""},
      {R"({"token":null})", ""},
      {"not json", ""},
      {"", ""},
      {R"({"token":{"project":{"id":"p1"}}}{})", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = ReadValidatedToken(c.body).token.GetProjectId();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

// Wrong kinds and null leave texts, records and lists as they were; list entries
// that are not objects have empty texts.
TEST(ReadValidatedToken, KindsAndNull) {
  struct Case {
    std::string_view body;
    Summary want;
  };
  // In the last row four list entries give four roles: the bare text "admin", null and the name
  // that is not text keep their places with empty names, and "viewer" alone brings the rights.
  const Case cases[] = {
      {R"({"token":{"project":{"id":"p","name":null,"domain":null},"roles":null}})",
       {"p", "", "", {}, false}},
      {R"({"token":{"project":{"id":"p","name":7,"domain":"default"},"roles":{"name":"admin"}}})",
       {"p", "", "", {}, false}},
      {R"({"token":{"project":{"id":"p","domain":{"id":["default"]}},"roles":"admin"}})",
       {"p", "", "", {}, false}},
      {R"({"token":{"project":{"id":"p","name":"admin","domain":{"id":"default"}},
           "roles":["admin",null,{"name":true},{"name":"viewer"}]}})",
       {"p", "admin", "default", {"", "", "", "viewer"}, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(ReadValidatedToken(c.body)), c.want) << c.body;
}

}  // namespace
}  // namespace scopegate
