// The request an operation of the service works on, and what it returns.
//
// A Call lives on the coroutine frame of the request that owns it and is used
// by that coroutine alone; apiFuncResult is a plain value.

#ifndef SCOPEGATE_CMD_SCOPEGATE_API_H_
#define SCOPEGATE_CMD_SCOPEGATE_API_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/error.h"
#include "platform/codec/url.h"
#include "platform/http/http_server.h"

namespace scopegate {

// The outcome of an operation: the body to relay with `status`, or an Error.
// Prometheus's own status is relayed, so a failed query is not reported as a success.
struct apiFuncResult {
  std::string data;
  int status = 200;
  std::optional<Error> err;
};

// One request on a query route, as the operations see it. The form is read at
// most once, by whichever step asks for a form value first.
class Call {
 public:
  Call(platform::HttpRequest& req, platform::RequestContext& ctx) : req_(req), ctx_(ctx) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  platform::HttpRequest& request() { return req_; }
  platform::RequestContext& context() { return ctx_; }
  // The request's form: a url-encoded POST body, the URL's query text, a multipart body.
  const platform::Values& Form();
  // The first form value named `name`, or the empty text.
  std::string_view FormValue(std::string_view name);

 private:
  platform::HttpRequest& req_;
  platform::RequestContext& ctx_;
  std::optional<platform::Values> form_;
};

class Scopegate;
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(Scopegate&, Call&,
                                                                    const std::string& projectId)>;

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_API_H_
