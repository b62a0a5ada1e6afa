// The operations endpoints' handlers, served on the main listener without
// authentication (their routes are in routes.cc):
//
//   GET /metrics       the service's metrics in the Prometheus text format
//                      0.0.4 (Content-Type "text/plain; version=0.0.4;
//                      charset=utf-8"). Aggregates only: nothing in it names
//                      a project, a token or a caller.
//   GET|HEAD /-/healthy  200 "Scopegate is Healthy." while the process serves.
//   GET|HEAD /-/ready    200 "Scopegate is Ready." once the listener is up,
//                      503 "Scopegate is not ready." before that and while
//                      shutting down.
//
// Thread-safety: the handlers only read `metrics` and `health`, which must
// outlive the router.

#ifndef SCOPEGATE_CMD_SCOPEGATE_OPERATIONS_H_
#define SCOPEGATE_CMD_SCOPEGATE_OPERATIONS_H_

#include "cmd/scopegate/health.h"
#include "cmd/scopegate/metrics.h"
#include "platform/http/request_context.h"

namespace scopegate {

platform::Handler MetricsHandler(ServiceMetrics& metrics);
platform::Handler HealthyHandler();
platform::Handler ReadyHandler(const Health& health);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_OPERATIONS_H_
