// The route table: every path the service serves, with its methods and handler.
//
//   /api/v1/query, /api/v1/query_range        GET, POST  query
//   /api/v1/query_exemplars                   GET, POST  query
//   /api/v1/series                            GET, POST  Series
//   /api/v1/labels                            GET, POST  Labels
//   /api/v1/label/<name>/values               GET        LabelValues
//   /api/v1/metadata                          GET        Metadata
//   /api/v1/status/buildinfo                  GET        BuildInfo
//   /metrics                                  GET        the service's metrics
//   /-/healthy, /-/ready                      GET, HEAD  health (operations.h)
//
// The upstream routes run behind Scopegate::apiHandler (authentication first);
// the operations endpoints answer without authentication. Every other request
// gets the router's own answer (router.h).
//
// Thread-safety: call once, before the router is served; the handlers keep
// references to `service` and `health`, which must outlive the router.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ROUTES_H_
#define SCOPEGATE_CMD_SCOPEGATE_ROUTES_H_

#include "cmd/scopegate/health.h"
#include "cmd/scopegate/service.h"
#include "platform/http/router.h"

namespace scopegate {

// Registers every route of the table above on `router`.
void Routes(platform::Router& router, Scopegate& service, const Health& health);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ROUTES_H_
