// Query texts: "a=1&b=x+y" to `Values` and back.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/url.h"
#include "platform/text/percent.h"

namespace platform {

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, UrlPart::kQueryComponent);
}

std::string QueryEscape(std::string_view s) { return Escape(s, UrlPart::kQueryComponent); }

void ParseQuery(std::string_view text, Values* values) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A ";" used to be a second separator; a piece holding one is ambiguous, so it is dropped
    // rather than guessed at.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoded straight into the strings the form keeps: no temporaries, one search of the map.
    std::string name;
    if (AppendPercentDecoded(raw_name, true, &name) != std::string_view::npos) continue;
    std::string value;
    if (AppendPercentDecoded(raw_value, true, &value) != std::string_view::npos) continue;
    auto it = values->lower_bound(name);
    if (it == values->end() || it->first != name) {
      it = values->emplace_hint(it, std::move(name), std::vector<std::string>());
    }
    it->second.push_back(std::move(value));
  }
}

size_t EncodedQuerySize(const Values& values) {
  constexpr UrlPart kPart = UrlPart::kQueryComponent;
  size_t size = 0;
  for (const auto& [name, list] : values) {
    const size_t name_size = EscapedSize(name, kPart);
    // The 2 covers "=" and "&". The first pair has no "&", so a non-empty result is one too large:
    // "a=1&b=2" counts 8 for 7 bytes.
    for (const std::string& value : list) size += name_size + EscapedSize(value, kPart) + 2;
  }
  return size;
}

// Writes no "&" before the first pair, even when `out` already has text. A name with an empty list
// writes nothing.
void AppendEncodedQuery(const Values& values, std::string* out) {
  constexpr UrlPart kPart = UrlPart::kQueryComponent;
  bool first = true;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!first) out->push_back('&');
      first = false;
      AppendEscaped(out, name, kPart);
      out->push_back('=');
      AppendEscaped(out, value, kPart);
    }
  }
}

std::string EncodeQuery(const Values& values) {
  // Sized first and written in place.
  std::string out;
  out.reserve(EncodedQuerySize(values));
  AppendEncodedQuery(values, &out);
  return out;
}

}  // namespace platform
