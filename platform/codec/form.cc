// Assembling a request's form from its body and its URL.

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/codec/form.h"

namespace platform {

Values ReadForm(std::string_view method, std::string_view content_type, std::string_view body,
                std::string_view raw_query) {
  Values values;
  // Most requests (every GET) name no media type: nothing to parse then.
  const MediaTypeParse media =
      content_type.empty() ? MediaTypeParse() : ParseMediaType(content_type);
  // Only a POST body is read as url-encoded: a GET body has no agreed meaning, and a body over
  // the limit is refused whole rather than read in part.
  if (method == "POST" && media.type == "application/x-www-form-urlencoded" &&
      body.size() <= kMaxUrlEncodedBody) {
    ParseQuery(body, &values);
  }
  ParseQuery(raw_query, &values);
  if (media.type == "multipart/form-data" && media.params_ok) {
    const auto boundary = media.params.find("boundary");
    if (boundary != media.params.end() && !boundary->second.empty()) {
      ReadMultipartFields(body, boundary->second, kMultipartBudget, &values);
    }
  }
  return values;
}

const std::string* FirstValue(const Values& values, std::string_view name) {
  // A form holds a handful of names: looking at each, its length first, is cheaper than the
  // map's ordered comparisons, which compare the bytes of every name on the way.
  constexpr size_t kScannedAtMost = 8;
  auto it = values.end();
  if (values.size() <= kScannedAtMost) {
    it = std::find_if(values.begin(), values.end(),
                      [name](const auto& entry) { return entry.first == name; });
  } else {
    it = values.find(name);
  }
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace platform
