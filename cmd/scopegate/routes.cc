// The route table: every path the service serves, with its methods and handler.
//
//   /api/v1/query, /api/v1/query_range        GET, POST  query
//   /api/v1/query_exemplars                   GET, POST  query
//   /api/v1/series                            GET, POST  Series
//   /api/v1/labels                            GET, POST  Labels
//   /api/v1/label/<name>/values               GET        LabelValues
//   /api/v1/metadata                          GET        Metadata
//   /api/v1/status/buildinfo                  GET        BuildInfo
//   /api/v1/alerts                            GET        Alerts (rules_alerts.h)
//   /api/v1/rules                             GET        Rules
//   /metrics                                  GET        the service's metrics
//   /-/healthy, /-/ready                      GET, HEAD  health (operations.h)
//
// The upstream routes run behind Scopegate::apiHandler (authentication first);
// the operations endpoints answer without authentication. Every other request
// gets the router's own answer (router.h).
//
// A route of another kind of operation is one more line in the table below.

#include "cmd/scopegate/service.h"

#include <vector>

#include "cmd/scopegate/datasource.h"
#include "cmd/scopegate/health.h"
#include "cmd/scopegate/operations.h"
#include "cmd/scopegate/rules_alerts.h"
#include "platform/http/router.h"

namespace scopegate {

namespace http = boost::beast::http;

namespace {

// One upstream route: `path` exactly, or (with `suffix`) `path` + one segment + `suffix`.
struct ApiRoute {
  std::vector<http::verb> methods;
  const char* path;
  const char* suffix;  // nullptr: an exact path
  apiFunc op;
};

}  // namespace

void Routes(platform::Router& router, Scopegate& service, const Health& health) {
  // The member itself, not a coroutine around it: one frame fewer per query.
  const apiFunc query = &Scopegate::query;
  const std::vector<http::verb> get_post = {http::verb::get, http::verb::post};
  const std::vector<http::verb> get = {http::verb::get};
  // Prometheus also takes the parameters of the GET+POST routes as a url-encoded POST body.
  const ApiRoute routes[] = {
      {get_post, "/api/v1/query", nullptr, query},
      {get_post, "/api/v1/query_range", nullptr, query},
      {get_post, "/api/v1/query_exemplars", nullptr, query},
      {get_post, "/api/v1/series", nullptr, Series},
      {get_post, "/api/v1/labels", nullptr, Labels},
      {get, "/api/v1/label/", "/values", LabelValues},
      {get, "/api/v1/metadata", nullptr, Metadata},
      {get, "/api/v1/status/buildinfo", nullptr, BuildInfo},
      {get, "/api/v1/alerts", nullptr, Alerts},
      {get, "/api/v1/rules", nullptr, Rules},
  };
  for (const ApiRoute& r : routes) {
    for (http::verb method : r.methods) {
      if (r.suffix == nullptr) {
        router.Handle(method, r.path, service.apiHandler(r.op));
      } else {
        router.HandleSegment(method, r.path, r.suffix, service.apiHandler(r.op));
      }
    }
  }
  router.Handle(http::verb::get, "/metrics", MetricsHandler(service.metrics));
  for (http::verb method : {http::verb::get, http::verb::head}) {
    router.Handle(method, "/-/healthy", HealthyHandler());
    router.Handle(method, "/-/ready", ReadyHandler(health));
  }
}

}  // namespace scopegate
