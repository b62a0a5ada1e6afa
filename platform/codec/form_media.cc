// Media types and their parameters (RFC 2045 syntax, RFC 2231 extended parameters).

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/form.h"
#include "platform/text/ascii.h"

namespace platform {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsSpecial(c);
}

// Splits the leading token off `*s`.
std::string_view ConsumeToken(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  const std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

// A token or a quoted string at the front of `*s`. Returns false when there is neither.
bool ConsumeValue(std::string_view* s, std::string* value) {
  value->clear();
  if (s->empty()) return false;
  if ((*s)[0] != '"') {
    const std::string_view token = ConsumeToken(s);
    value->assign(token);
    return !token.empty();
  }
  for (size_t i = 1; i < s->size(); ++i) {
    const char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    // Only a backslash before a special character escapes it; any other backslash is kept as
    // written, since some clients send file paths with unescaped backslashes.
    if (c == '\\' && i + 1 < s->size() && IsSpecial((*s)[i + 1])) {
      value->push_back((*s)[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value->push_back(c);
  }
  return false;  // no closing quote
}

bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const Result<std::string> byte = QueryUnescape(s.substr(i, 3));
    if (!byte) return false;
    *out += *byte;
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded-text, for the charsets that need no conversion.
bool DecodeExtended(std::string_view s, std::string* out) {
  const size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return false;
  const size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset(s.substr(0, q1));
  AsciiLowerCaseInPlace(&charset);
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentDecode(s.substr(q2 + 1), out);
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

// Merges the extended parameters of one base name: "name*" alone, or the pieces "name*0",
// "name*1", ... (each possibly "*"-suffixed, meaning encoded) up to the first missing number.
void MergeExtended(const std::string& base, const ParamMap& pieces, ParamMap* params) {
  std::string decoded;
  if (const auto single = pieces.find(base + "*"); single != pieces.end()) {
    if (DecodeExtended(single->second, &decoded)) (*params)[base] = decoded;
    return;
  }
  std::string joined;
  bool any = false;
  for (int n = 0;; ++n) {
    const std::string plain = base + "*" + std::to_string(n);
    if (const auto it = pieces.find(plain); it != pieces.end()) {
      joined += it->second;
      any = true;
      continue;
    }
    const auto it = pieces.find(plain + "*");
    if (it == pieces.end()) break;
    any = true;
    if (n == 0 ? DecodeExtended(it->second, &decoded) : PercentDecode(it->second, &decoded)) {
      joined += decoded;
    }
  }
  if (any) (*params)[base] = joined;
}

}  // namespace

MediaTypeParse ParseMediaType(std::string_view value) {
  MediaTypeParse media;
  const size_t semi = value.find(';');
  std::string type(Trim(value.substr(0, semi)));
  AsciiLowerCaseInPlace(&type);
  {
    std::string_view rest = type;
    const std::string_view main = ConsumeToken(&rest);
    if (main.empty()) return media;
    if (!rest.empty()) {
      if (rest[0] != '/') return media;
      rest.remove_prefix(1);
      if (ConsumeToken(&rest).empty() || !rest.empty()) return media;
    }
  }
  media.type = std::move(type);

  std::map<std::string, ParamMap, std::less<>> extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::string name, param_value;
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    // One parameter: ";" name "=" value, blanks allowed around each piece.
    std::string_view p = rest;
    bool good = p.starts_with(";");
    if (good) {
      p = TrimLeft(p.substr(1));
      name.assign(ConsumeToken(&p));
      AsciiLowerCaseInPlace(&name);
      p = TrimLeft(p);
      good = !name.empty() && p.starts_with("=");
    }
    if (good) {
      p = TrimLeft(p.substr(1));
      good = ConsumeValue(&p, &param_value);
    }
    if (!good) {
      if (Trim(rest) == ";") break;  // a trailing ";" is harmless
      return media;                  // params_ok stays false
    }
    const size_t star = name.find('*');
    ParamMap& target = star == std::string::npos ? media.params : extended[name.substr(0, star)];
    if (const auto it = target.find(name); it != target.end() && it->second != param_value) {
      media.type.clear();  // two different values for one name: nothing can be trusted
      media.params.clear();
      return media;
    }
    target[name] = param_value;
    rest = p;
  }
  for (const auto& [base, pieces] : extended) MergeExtended(base, pieces, &media.params);
  media.params_ok = true;
  return media;
}

std::string MediaType(std::string_view content_type) { return ParseMediaType(content_type).type; }

}  // namespace platform
