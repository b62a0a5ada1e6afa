// The administrator rules.

#include "cmd/scopegate/identity.h"

namespace scopegate {

std::optional<std::string> Token::GetProjectId() const { return Project.Id; }

bool Token::IsAdmin() const {
  if (Project.Name != "admin" || Project.Domain.Id != "default") return false;
  for (const TokenRole& role : Roles) {
    if (role.Name == "admin" || role.Name == "viewer") return true;
  }
  return false;
}

std::optional<std::string> SessionDocument::GetProjectId() const { return ProjectId; }

bool SessionDocument::IsAdmin() const {
  if (IsSuperuser) return true;
  // Only a domain that is named and is not the default one bars the rights.
  if (DomainId.has_value() && *DomainId != "default") return false;
  if (!Roles.has_value()) return false;
  for (const SessionRole& role : *Roles) {
    if (role.Id == "admin" || role.Id == "viewer") return true;
  }
  return false;
}

}  // namespace scopegate
