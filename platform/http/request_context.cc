// RequestContext::FromTarget: a request target split into the parts a handler
// and the router use.

#include "platform/http/request_context.h"

#include "platform/codec/url.h"
#include "platform/http/http_server.h"
#include "platform/http/path.h"
#include "platform/text/ascii.h"

namespace platform {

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
    for (size_t i = 0; i < scheme; ++i) ctx.origin_[i] = AsciiToLower(ctx.origin_[i]);
    rest = target.substr(origin_end);
  }
  // The query is cut off before the path is unescaped, so an encoded "%3F" stays part of the path
  // instead of starting a query.
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    ctx.has_query_ = true;
    ctx.raw_query_ = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  Result<std::string> path = Unescape(rest, UrlPart::kPath);
  if (!path) return std::nullopt;
  ctx.path_ = std::move(*path);
  return ctx;
}

}  // namespace platform
