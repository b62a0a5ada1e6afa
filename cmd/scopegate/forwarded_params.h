// The parameters a data-source operation starts from before it scopes them.
//
// Every operation forwards the request's form, merged: the values of a
// url-encoded POST body first, then the URL's, name by name; the fields of a
// multipart body choose nothing that is forwarded, so with one only the URL's
// parameters count. Of that form only the names on the route's allow-list
// (allowed_params.h, chosen by the request's path, which is the path the
// operation forwards to) are kept; the others are dropped, with one debug line
// naming them (names only: a value may be a secret or an expression of another
// project). `all_projects` is the service's own switch and never reaches the
// upstream. The scoping of the parameters that select series (`query`,
// `match[]`) is done afterwards, by scoped_params.h, and replaces the caller's
// values, so each value forwarded is one the service checked.
//
// Pure functions of one request; call them on the request's own coroutine.

#ifndef SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_
#define SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_

#include "cmd/scopegate/api.h"
#include "platform/codec/url.h"
#include "platform/log/log.h"

namespace scopegate {

// The merged form of `request` (read once, by ApiRequest) reduced to the allow-list
// of the request's path; what was dropped is logged to `logger` at debug level.
// The form is handed over, not copied (ApiRequest makes it again if asked).
platform::Values ForwardedParams(ApiRequest& request, platform::Logger& logger);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_FORWARDED_PARAMS_H_
