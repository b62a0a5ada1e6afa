#include "cmd/scopegate/forwarded_params.h"

#include "platform/codec/form.h"

namespace scopegate {

namespace http = boost::beast::http;

namespace {

// True when the request's body is multipart: the form then holds its fields
// too, and those are not forwarded.
bool HasMultipartBody(platform::HttpRequest& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  return platform::MediaType(it->value()) == "multipart/form-data";
}

}  // namespace

platform::Values ForwardedParams(ApiRequest& request) {
  platform::Values params;
  if (HasMultipartBody(request.request())) {
    platform::ParseQuery(request.context().raw_query(), &params);
  } else {
    params = request.TakeForm();
  }
  params.erase("all_projects");
  return params;
}

}  // namespace scopegate
