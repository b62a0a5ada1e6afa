#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/scopegate/identity.h"
#include "cmd/scopegate/service.h"

namespace scopegate {
namespace {

using Texts = std::vector<std::string>;

// Everything a session document holds, and the verdicts drawn from it.
struct Summary {
  std::optional<std::string> project;
  std::optional<std::string> domain;
  bool superuser = false;
  std::optional<Texts> roles;
  bool admin = false;
  bool operator==(const Summary&) const = default;
};

Summary Summarize(const SessionDocument& s) {
  Summary out{s.GetProjectId(), s.DomainId, s.IsSuperuser, std::nullopt, s.IsAdmin()};
  if (s.Roles) {
    out.roles.emplace();
    for (const SessionRole& role : *s.Roles) out.roles->push_back(role.Id);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const std::optional<std::string>& s) {
  return s ? os << '"' << *s << '"' : os << "absent";
}

void PrintTo(const Summary& s, std::ostream* os) {
  *os << "{project=" << s.project << " domain=" << s.domain << " superuser=" << s.superuser
      << " roles=";
  if (s.roles) {
    for (const std::string& r : *s.roles) *os << '"' << r << "\" ";
  } else {
    *os << "absent";
  }
  *os << " admin=" << s.admin << "}";
}

const std::optional<std::string> kAbsent;

TEST(ReadSessionDocument, AdministratorRules) {
  struct Case {
    std::string_view body;
    Summary want;
  };
  const Case cases[] = {
      {R"({"is_superuser":true,"project_id":"p1"})", {"p1", kAbsent, true, std::nullopt, true}},
      // No domain_id does not bar the rights.
      {R"({"project_id":"p1","Roles":[{"id":"admin"}]})",
       {"p1", kAbsent, false, Texts{"admin"}, true}},
      {R"({"project_id":"p1","domain_id":null,"Roles":[{"id":"viewer"}]})",
       {"p1", kAbsent, false, Texts{"viewer"}, true}},
      {R"({"project_id":"p1","domain_id":"default","Roles":[{"id":"member"},{"id":"viewer"}]})",
       {"p1", "default", false, Texts{"member", "viewer"}, true}},
      {R"({"project_id":"p1","domain_id":"d1","Roles":[{"id":"admin"}]})",
       {"p1", "d1", false, Texts{"admin"}, false}},
      // A number for domain_id makes it present and empty, which bars the rights.
      {R"({"project_id":"p1","domain_id":7,"Roles":[{"id":"admin"}]})",
       {"p1", "", false, Texts{"admin"}, false}},
      {R"({"project_id":"p1","domain_id":"Default","Roles":[{"id":"admin"}]})",
       {"p1", "Default", false, Texts{"admin"}, false}},
      // A superuser needs no roles and ignores the domain.
      {R"({"is_superuser":true,"domain_id":"d1","project_id":"p1"})",
       {"p1", "d1", true, std::nullopt, true}},
      // true as a string is not a boolean, and without roles there are no rights.
      {R"({"is_superuser":"true","project_id":"p1"})", {"p1", kAbsent, false, std::nullopt, false}},
      {R"({"project_id":"p1","Roles":[{"id":"Admin"},{"id":"member"}]})",
       {"p1", kAbsent, false, Texts{"Admin", "member"}, false}},
      {R"({"project_id":"p1","Roles":[]})", {"p1", kAbsent, false, Texts{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(ReadSessionDocument(c.body)), c.want) << c.body;
}

TEST(ReadSessionDocument, ProjectId) {
  struct Case {
    std::string_view body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"project_id":"p1"})", "p1"},
      {R"({"project_id":""})", ""},
      {R"({"project_id":null})", kAbsent},
      {R"({"other":"p1"})", kAbsent},
      {R"({"project_id":5})", ""},
      {R"({"project_id":{"id":"p1"}})", ""},
      {R"({"project_id":"a\"b\u00e9"})", "a\"b\xc3\xa9"},
      {R"({"project\u005fid":"p1"})", "p1"},
      {R"({"x":{"y":[1,{"project_id":"inner"}]},"project_id":"p1","z":null})", "p1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadSessionDocument(c.body).GetProjectId(), c.want) << c.body;
}

// How member names are matched, and which member wins when several could feed a field.
TEST(ReadSessionDocument, MemberNames) {
  struct Case {
    std::string_view body;
    Summary want;
  };
  const Case cases[] = {
      {R"({"PROJECT_ID":"p2"})", {"p2", kAbsent, false, std::nullopt, false}},
      {R"({"roles":[{"ID":"admin"}],"Project_Id":"p"})",
       {"p", kAbsent, false, Texts{"admin"}, true}},
      {R"({"ROLES":[{"id":"viewer"}],"project_id":"p"})",
       {"p", kAbsent, false, Texts{"viewer"}, true}},
      // Kelvin sign and long s fold onto k and s; dotless i does not fold onto i.
      {"{\"i\xc5\xbf_superuser\":true,\"project_id\":\"p\"}",
       {"p", kAbsent, true, std::nullopt, true}},
      {"{\"project_\xc4\xb1"
       "d\":\"p\"}",
       {kAbsent, kAbsent, false, std::nullopt, false}},
      {"{\"project_id\":\"p\",\"role\xc5\xbf\":[{\"id\":\"admin\"}]}",
       {"p", kAbsent, false, Texts{"admin"}, true}},
      // The exact name wins over other spellings wherever it stands.
      {R"({"project_id":"a","PROJECT_ID":"b"})", {"a", kAbsent, false, std::nullopt, false}},
      {R"({"PROJECT_ID":"b","project_id":"a"})", {"a", kAbsent, false, std::nullopt, false}},
      {R"({"roles":[{"id":"admin"}],"Roles":[{"id":"member"}],"project_id":"p"})",
       {"p", kAbsent, false, Texts{"member"}, false}},
      // Without the exact name, the last other spelling wins; exact repeats: the last.
      {R"({"Project_Id":"b","PROJECT_ID":"c"})", {"c", kAbsent, false, std::nullopt, false}},
      {R"({"project_id":"a","project_id":"b"})", {"b", kAbsent, false, std::nullopt, false}},
      // Exactly one member feeds a field, so a later null or wrong kind decides alone.
      {R"({"project_id":"a","project_id":null})", {kAbsent, kAbsent, false, std::nullopt, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(ReadSessionDocument(c.body)), c.want) << c.body;
}

TEST(ReadSessionDocument, KindsAndNull) {
  struct Case {
    std::string_view body;
    Summary want;
  };
  const Case cases[] = {
      {R"({"project_id":"p","Roles":"admin"})", {"p", kAbsent, false, Texts{}, false}},
      {R"({"project_id":"p","Roles":{"id":"admin"}})", {"p", kAbsent, false, Texts{}, false}},
      {R"({"project_id":"p","Roles":null})", {"p", kAbsent, false, std::nullopt, false}},
      {R"({"project_id":"p","Roles":["admin",null,7,[],{"id":5},{"id":"viewer"}]})",
       {"p", kAbsent, false, Texts{"", "", "", "", "", "viewer"}, true}},
      {R"({"project_id":"p","is_superuser":null})", {"p", kAbsent, false, std::nullopt, false}},
      {R"({"project_id":"p","is_superuser":1})", {"p", kAbsent, false, std::nullopt, false}},
      {R"({"project_id":"p","domain_id":[]})", {"p", "", false, std::nullopt, false}},
      {R"({"project_id":"p","domain_id":false,"Roles":[{"id":"admin"}]})",
       {"p", "", false, Texts{"admin"}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(ReadSessionDocument(c.body)), c.want) << c.body;
}

// Bodies that are not one JSON object are not read at all.
TEST(ReadSessionDocument, UnreadableBodies) {
  const Summary empty{};
  const std::string_view bodies[] = {
      "",
      "   ",
      R"({"project_id":"p")",
      "<html><body>Bad gateway</body></html>",
      R"({"project_id":"p"} {"project_id":"q"})",
      R"({"project_id":"p"}x)",
      R"({"project_id":"p",})",
      R"({"project_id":'p'})",
      "{\"project_id\":\"p\xff\"}",
      R"([{"project_id":"p","is_superuser":true}])",
      R"("p")",
      "null",
      "1",
      "true",
  };
  for (std::string_view body : bodies)
    EXPECT_EQ(Summarize(ReadSessionDocument(body)), empty) << body;
  EXPECT_EQ(ReadSessionDocument(" {\"project_id\":\"p\"}\r\n\t").GetProjectId(), "p");
}

TEST(AllProjectsRequested, ExactWords) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(AllProjectsRequested(yes)) << yes;
  }
  for (std::string_view no : {"", "0", "f", "F", "false", "FALSE", "False", "yes", "on", "true ",
                              " true", "tRUE", "01", "2"}) {
    EXPECT_FALSE(AllProjectsRequested(no)) << no;
  }
}

}  // namespace
}  // namespace scopegate
