// The request an operation of the service works on, and what it returns.
//
// An ApiRequest lives on the coroutine frame of the request that owns it and is
// used by that coroutine alone; apiFuncResult is a plain value.

#ifndef SCOPEGATE_CMD_SCOPEGATE_API_H_
#define SCOPEGATE_CMD_SCOPEGATE_API_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/authenticator.h"
#include "cmd/scopegate/error.h"
#include "platform/codec/url.h"
#include "platform/http/http_server.h"
#include "platform/result/result.h"

namespace scopegate {

// The outcome of an operation: the body to relay with `status`, or an Error.
// Prometheus's own status is relayed, so a failed query is not reported as a success.
// The body is plain unless the request says otherwise (ApiRequest::answer_encoding).
struct apiFuncResult {
  std::string data;
  int status = 200;
  std::optional<Error> err;
};

// One request on an upstream route, as the operations see it. The request
// arrives with its header only; ReadForm reads the body (through the server,
// within its limits) and the form, once: apiHandler calls it only for a caller
// whose credentials were validated, so nothing is read for anyone else.
class ApiRequest {
 public:
  ApiRequest(platform::HttpRequest& req, platform::RequestContext& ctx) : req_(req), ctx_(ctx) {}
  ApiRequest(const ApiRequest&) = delete;
  ApiRequest& operator=(const ApiRequest&) = delete;

  platform::HttpRequest& request() { return req_; }
  const platform::HttpRequest& request() const { return req_; }
  platform::RequestContext& context() { return ctx_; }
  // The caller's credentials, as authentication read them from the header.
  Credentials& credentials() { return creds_; }

  // Reads the request's body and makes the form from it. Later calls return the
  // first outcome. On failure the server answers by itself (413 or 400) or
  // closes the connection; the failure returned only stops the operation.
  boost::asio::awaitable<platform::Result<void>> ReadForm();
  // ReadForm's outcome when it is known now: made before, or made now because
  // the body came whole with the header (or there is none). nullopt when
  // ReadForm must be awaited.
  std::optional<platform::Result<void>> TryReadForm();

  // The request's form: a url-encoded POST body, the URL's query text, a
  // multipart body. Before a successful ReadForm it holds the URL's query text only.
  const platform::Values& Form();
  // The first form value named `name`, or the empty text.
  std::string_view FormValue(std::string_view name);
  // Hands the form over (as Form() would return it) instead of a copy; a later
  // Form() makes it again.
  platform::Values TakeForm();
  // The request's Content-Type value, "" when it has none; looked up once.
  std::string_view content_type();

  // The project the caller's request is confined to ("" for the all-projects scope), as its
  // authentication found it; it chooses the request's queue towards the upstream.
  std::string_view project() const { return project_; }
  void set_project(std::string_view project) { project_ = project; }

  // The coding of the body the operation returns ("gzip": Prometheus's own compressed body,
  // relayed to a caller that takes it), "" for a plain body. Refers to static storage.
  std::string_view answer_encoding() const { return answer_encoding_; }
  void set_answer_encoding(std::string_view encoding) { answer_encoding_ = encoding; }

 private:
  // Records the body's outcome as ReadForm's.
  void Settle(const boost::system::result<std::string_view>& body);

  platform::HttpRequest& req_;
  platform::RequestContext& ctx_;
  Credentials creds_;
  std::optional<platform::Values> form_;
  std::optional<std::string_view> content_type_;  // content_type(), once looked up
  std::optional<platform::Result<void>> read_;    // ReadForm's outcome, once known
  std::string_view project_;  // the authentication's, which outlives the request
  std::string_view answer_encoding_;
};

class Scopegate;
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(Scopegate&, ApiRequest&,
                                                                    const std::string& project_id)>;

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_API_H_
