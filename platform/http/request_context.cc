// RequestContext::FromTarget: a request target split into the parts a handler
// and the router use.

#include "platform/http/request_context.h"

#include "platform/codec/url.h"
#include "platform/http/http_server.h"
#include "platform/http/path.h"
#include "platform/text/ascii.h"

namespace platform {

std::optional<RequestContext> RequestContext::FromTarget(std::string_view target) {
  std::optional<RequestContext> ctx(RequestContext{});
  if (!ctx->ParseTarget(target)) ctx.reset();
  return ctx;
}

void RequestContext::Clear() {
  // What a connection keeps between requests stays small, whatever a caller sends.
  constexpr size_t kKeptCapacity = 256;
  for (std::string* text : {&path_, &origin_}) {
    if (text->capacity() > kKeptCapacity) {
      std::string().swap(*text);
    } else {
      text->clear();
    }
  }
  raw_query_ = {};
  has_query_ = false;
  route_ = {};
  started_ = {};
  conn_ = nullptr;
}

bool RequestContext::ParseTarget(std::string_view target) {
  if (target == "*") {
    path_ = "*";
    return true;
  }
  std::string_view rest = target;
  if (target.empty() || target[0] != '/') {
    const size_t scheme = SchemeLength(target);
    if (scheme == 0 || target.substr(scheme + 1, 2) != "//") return false;
    const size_t authority_end = target.find_first_of("/?", scheme + 3);
    const size_t origin_end =
        authority_end == std::string_view::npos ? target.size() : authority_end;
    origin_.assign(target.substr(0, origin_end));
    for (size_t i = 0; i < scheme; ++i) origin_[i] = AsciiToLower(origin_[i]);
    rest = target.substr(origin_end);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    has_query_ = true;
    raw_query_ = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A path without escapes is its own decoding (the common case: no copy through Unescape).
  if (rest.find('%') == std::string_view::npos) {
    path_.assign(rest);
    return true;
  }
  Result<std::string> path = Unescape(rest, UrlPart::kPath);
  if (!path) return false;
  path_ = std::move(*path);
  return true;
}

}  // namespace platform
