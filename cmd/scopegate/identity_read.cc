// Reading identity documents: a JSON DOM first, then our own mapping onto fields,
// so the matching and kind rules of identity.h are written out here and nowhere else.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/identity.h"
#include "platform/text/casefold.h"

namespace scopegate {
namespace {

namespace json = boost::json;

// Documents are a handful of levels deep; the limit only bounds hostile nesting.
constexpr std::size_t kMaxDepth = 256;

// The member that feeds `field`, or null when none does.
const json::value* Member(const json::object& object, std::string_view field) {
  if (auto it = object.find(field); it != object.end()) return &it->value();
  const json::value* found = nullptr;
  for (const json::key_value_pair& member : object) {
    if (platform::EqualFold(member.key(), field)) found = &member.value();
  }
  return found;
}

void ReadText(const json::value* v, std::string* out) {
  if (v != nullptr && v->is_string()) *out = v->get_string();
}

void ReadBool(const json::value* v, bool* out) {
  if (v != nullptr && v->is_bool()) *out = v->get_bool();
}

void ReadOptionalText(const json::value* v, std::optional<std::string>* out) {
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
  } else if (v->is_string()) {
    *out = std::string(v->get_string());
  } else {
    out->emplace();
  }
}

// Fills `out` from a list; `read` maps one object onto an entry.
template <typename Entry, typename ReadEntry>
void FillList(const json::array& list, std::vector<Entry>* out, ReadEntry read) {
  out->clear();
  out->reserve(list.size());
  for (const json::value& element : list) {
    Entry& entry = out->emplace_back();
    if (element.is_object()) read(element.get_object(), &entry);
  }
}

template <typename Entry, typename ReadEntry>
void ReadList(const json::value* v, std::vector<Entry>* out, ReadEntry read) {
  if (v == nullptr) return;
  if (v->is_null()) {
    out->clear();
  } else if (v->is_array()) {
    FillList(v->get_array(), out, read);
  }
}

template <typename Entry, typename ReadEntry>
void ReadOptionalList(const json::value* v, std::optional<std::vector<Entry>>* out,
                      ReadEntry read) {
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
  } else if (v->is_array()) {
    FillList(v->get_array(), &out->emplace(), read);
  } else {
    out->emplace();
  }
}

// Calls read(object) when `v` is an object; other kinds and null leave the record.
template <typename ReadRecord>
void ReadRecordMember(const json::value* v, ReadRecord read) {
  if (v != nullptr && v->is_object()) read(v->get_object());
}

void ReadTokenRole(const json::object& o, TokenRole* role) {
  ReadText(Member(o, "name"), &role->Name);
}

void ReadTokenProject(const json::object& o, TokenProject* project) {
  ReadRecordMember(Member(o, "domain"), [&](const json::object& domain) {
    ReadText(Member(domain, "id"), &project->Domain.Id);
  });
  ReadText(Member(o, "id"), &project->Id);
  ReadText(Member(o, "name"), &project->Name);
}

void ReadToken(const json::object& o, Token* token) {
  ReadRecordMember(Member(o, "project"), [&](const json::object& project) {
    ReadTokenProject(project, &token->Project);
  });
  ReadList(Member(o, "roles"), &token->Roles, ReadTokenRole);
}

void ReadSessionRole(const json::object& o, SessionRole* role) {
  ReadText(Member(o, "id"), &role->Id);
}

void ReadSessionObject(const json::object& o, SessionDocument* session) {
  ReadBool(Member(o, "is_superuser"), &session->IsSuperuser);
  ReadOptionalList(Member(o, "Roles"), &session->Roles, ReadSessionRole);
  ReadOptionalText(Member(o, "domain_id"), &session->DomainId);
  ReadOptionalText(Member(o, "project_id"), &session->ProjectId);
}

// Calls read(object) when `body` is one well-formed JSON text holding an object.
template <typename ReadTop>
void ReadDocument(std::string_view body, ReadTop read) {
  unsigned char scratch[4096];
  json::monotonic_resource arena(scratch, sizeof scratch);
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::error_code ec;
  // parse() rejects anything but whitespace after the first text.
  const json::value top =
      json::parse(json::string_view(body.data(), body.size()), ec, &arena, options);
  if (ec || !top.is_object()) return;
  read(top.get_object());
}

}  // namespace

ValidatedToken ReadValidatedToken(std::string_view body) {
  ValidatedToken doc;
  ReadDocument(body, [&](const json::object& o) {
    ReadRecordMember(Member(o, "token"),
                     [&](const json::object& token) { ReadToken(token, &doc.token); });
  });
  return doc;
}

SessionDocument ReadSessionDocument(std::string_view body) {
  SessionDocument doc;
  ReadDocument(body, [&](const json::object& o) { ReadSessionObject(o, &doc); });
  return doc;
}

}  // namespace scopegate
