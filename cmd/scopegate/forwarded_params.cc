#include "cmd/scopegate/forwarded_params.h"

#include "cmd/scopegate/allowed_params.h"
#include "platform/codec/form.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// True when the request's body is multipart: the form then holds its fields
// too, and those are not forwarded.
bool HasMultipartBody(platform::HttpRequest& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  return platform::MediaType(it->value()) == "multipart/form-data";
}

}  // namespace

platform::Values ForwardedParams(ApiRequest& request, platform::Logger& logger) {
  platform::Values params;
  if (HasMultipartBody(request.request())) {
    platform::ParseQuery(request.context().raw_query(), &params);
  } else {
    params = request.TakeForm();
  }
  std::string dropped = DropUnlisted(AllowedParamsFor(request.context().path()), params);
  if (!dropped.empty()) {
    logger.Debug(
        {{"msg", LogValue::Text("parameters not forwarded")}, {"params", LogValue::Text(dropped)}});
  }
  return params;
}

}  // namespace scopegate
