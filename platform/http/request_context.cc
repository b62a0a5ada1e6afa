// RequestContext::FromTarget: a request target split into the parts a handler
// and the router use.

#include "platform/http/request_context.h"

#include "platform/http/path.h"

namespace platform {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the "scheme" of an absolute URL (letters, digits, "+-." after a
// first letter, up to the ":"), or 0 when `t` does not start with one.
size_t SchemeLength(std::string_view t) {
  if (t.empty() || !IsAlpha(t[0])) return 0;
  for (size_t i = 1; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<RequestContext> RequestContext::FromTarget(std::string_view target) {
  RequestContext ctx;
  if (target == "*") {
    ctx.path_ = "*";
    return ctx;
  }
  std::string_view rest = target;
  if (target.empty() || target[0] != '/') {
    const size_t scheme = SchemeLength(target);
    if (scheme == 0 || target.substr(scheme + 1, 2) != "//") return std::nullopt;
    const size_t authority_end = target.find_first_of("/?", scheme + 3);
    const size_t origin_end =
        authority_end == std::string_view::npos ? target.size() : authority_end;
    ctx.origin_.assign(target.substr(0, origin_end));
    for (size_t i = 0; i < scheme; ++i) {
      if (ctx.origin_[i] >= 'A' && ctx.origin_[i] <= 'Z') ctx.origin_[i] += 'a' - 'A';
    }
    rest = target.substr(origin_end);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    ctx.has_query_ = true;
    ctx.raw_query_.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::optional<std::string> path = PercentDecodePath(rest);
  if (!path) return std::nullopt;
  ctx.path_ = std::move(*path);
  return ctx;
}

}  // namespace platform
