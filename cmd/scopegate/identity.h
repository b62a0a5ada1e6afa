// Identity documents: what an identity endpoint says about a validated caller.
//
// A 200 answer of the Keystone path carries a ValidatedToken, one of the backend
// path a SessionDocument. Both answer the two questions of the Scope contract: the caller's
// project, and whether the caller holds administrator rights.
//
// Reading a document never fails. A body that is not exactly one well-formed JSON
// text (empty, cut short, two texts in a row) yields the empty document, as does a
// top level that is not an object. Within objects:
//   - a member whose name equals a field's name exactly feeds that field; when there
//     is none, the last member whose name equals it without regard to letter case
//     does (ASCII letters, plus U+212A KELVIN SIGN for k and U+017F LONG S for s,
//     the only other letters that simple case folding maps onto these names);
//     exactly one member feeds a field, so repeated members never combine: of exact
//     repeats the last one wins;
//   - a value of the wrong kind leaves a text, boolean, record or list field as it
//     was, and makes an optional field present and empty;
//   - null makes an optional field absent and a list empty, and leaves a text,
//     boolean or record field as it was;
//   - a list element that is not an object becomes an entry with empty texts;
//   - members that match no field are ignored; nothing is required.
// Texts are compared byte for byte after JSON unescaping.
//
// Documents are plain values owned by their reader; they share nothing.

#ifndef SCOPEGATE_CMD_SCOPEGATE_IDENTITY_H_
#define SCOPEGATE_CMD_SCOPEGATE_IDENTITY_H_

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scopegate {

// The Scope contract: the caller's project ID (text, or absent) and whether the
// document grants administrator rights. Both only read the document.
template <typename T>
concept Scope = requires(const T& scope) {
  { scope.GetProjectId() } -> std::same_as<std::optional<std::string>>;
  { scope.IsAdmin() } -> std::same_as<bool>;
};

struct TokenDomain {
  std::string Id;  // "id"
};

struct TokenProject {
  TokenDomain Domain;  // "domain"
  std::string Id;      // "id"
  std::string Name;    // "name"
};

struct TokenRole {
  std::string Name;  // "name"
};

// Keystone's description of a validated token.
struct Token {
  TokenProject Project;          // "project"
  std::vector<TokenRole> Roles;  // "roles", in document order

  // Project.Id; always present, empty when the document names no project.
  std::optional<std::string> GetProjectId() const;
  // True when Project.Name is "admin", Project.Domain.Id is "default" and some role
  // is named "admin" or "viewer".
  bool IsAdmin() const;
};

// The body of a Keystone-path answer.
struct ValidatedToken {
  Token token;  // "token"
};

struct SessionRole {
  std::string Id;  // "id"
};

// The backend's description of a session.
struct SessionDocument {
  bool IsSuperuser = false;                       // "is_superuser"
  std::optional<std::vector<SessionRole>> Roles;  // "Roles", any letter case
  std::optional<std::string> DomainId;            // "domain_id"
  std::optional<std::string> ProjectId;           // "project_id"

  // ProjectId: absent when "project_id" is missing or null, else its text.
  std::optional<std::string> GetProjectId() const;
  // True for a superuser. Otherwise false when DomainId is present and not
  // "default", false when Roles is absent, else true when some role has the ID
  // "admin" or "viewer".
  bool IsAdmin() const;
};

static_assert(Scope<Token> && Scope<SessionDocument>);

// Reads the body of a Keystone-path answer; never fails (see above).
ValidatedToken ReadValidatedToken(std::string_view body);

// Reads the body of a backend-path answer; never fails (see above).
SessionDocument ReadSessionDocument(std::string_view body);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_IDENTITY_H_
