#include "platform/text/html_escape.h"

#include <array>

namespace platform {

namespace {

// The character reference of each byte that has one; empty for the others.
constexpr std::array<std::string_view, 256> kHtmlReferences = [] {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  return t;
}();

}  // namespace

void AppendHtmlEscaped(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size());
  size_t kept = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view ref = kHtmlReferences[static_cast<unsigned char>(s[i])];
    if (ref.empty()) continue;
    out->append(s.substr(kept, i - kept));
    out->append(ref);
    kept = i + 1;
  }
  out->append(s.substr(kept));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  AppendHtmlEscaped(s, &out);
  return out;
}

}  // namespace platform
