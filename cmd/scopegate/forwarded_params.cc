/*
 * Builds a request's forwardable parameters in two steps: choose the source, URL query or merged
 * form, then strip names its path does not allow.
 */
#include "cmd/scopegate/forwarded_params.h"

#include "cmd/scopegate/allowed_params.h"
#include "platform/codec/form.h"

namespace scopegate {

using platform::LogValue;

platform::Values ForwardedParams(ApiRequest& request, platform::Logger& logger) {
  platform::Values params;
  // A multipart body's fields are in the form too, and those are not forwarded.
  const std::string_view content_type = request.content_type();
  if (!content_type.empty() && platform::MediaType(content_type) == "multipart/form-data") {
    platform::ParseQuery(request.context().raw_query(), &params);
  } else {
    params = request.TakeForm();
  }
  // Filters `params` in place, whichever branch filled it; the returned text names what was
  // removed, so empty means nothing to log.
  std::string dropped = DropUnlisted(AllowedParamsFor(request.context().path()), params);
  if (!dropped.empty()) {
    logger.Debug(
        {{"msg", LogValue::Text("parameters not forwarded")}, {"params", LogValue::Text(dropped)}});
  }
  return params;
}

}  // namespace scopegate
