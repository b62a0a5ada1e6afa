// Routing and answer building in-process, without sockets: parse the target,
// route, and prepare the answer as the server would before writing it.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/router.h"

namespace platform {
namespace {

namespace asio = boost::asio;

// Times routing of a fixed request, with no network involved, for a match and for each kind of
// refusal or redirect. The router is built once, with GET and POST on two paths, and then only
// read. RouteLoop does the timing, and each benchmark gives it a method, a target and the status
// that proves the intended branch was taken.
const Router& QueryRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    Handler ok = [](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      co_return;
    };
    for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
      r->Handle(http::verb::get, path, ok);
      r->Handle(http::verb::post, path, ok);
    }
    return r;
  }();
  return *router;
}

// The whole timing loop runs inside one coroutine, since Serve has to be awaited; spawning and
// starting the context are thus paid once, not per iteration. The 11 is Beast's notation for
// HTTP/1.1.
void RouteLoop(benchmark::State& state, http::verb method, std::string_view target, unsigned want) {
  const Router& router = QueryRouter();
  HttpRequest req{method, target, 11};
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          // Parsed anew each time, as part of the measured cost. The target must be one FromTarget
          // accepts, because the optional is dereferenced below.
          std::optional<RequestContext> ctx = RequestContext::FromTarget(req.target());
          HttpResponse res;
          co_await router.Serve(res, req, *ctx);
          res.prepare_payload();
          if (res.result_int() != want) state.SkipWithError("unexpected status");
          benchmark::DoNotOptimize(res);
        }
      },
      asio::detached);
  ioc.run();
}

void BM_Routed(benchmark::State& state) {
  RouteLoop(state, http::verb::get, "/api/v1/query?query=up&time=1700000000", 200);
}
void BM_NotFound(benchmark::State& state) { RouteLoop(state, http::verb::get, "/nothing", 404); }
void BM_TrailingSlashRedirect(benchmark::State& state) {
  RouteLoop(state, http::verb::get, "/api/v1/query/?query=up", 301);
}
void BM_FixedPathRedirect(benchmark::State& state) {
  // Doubled slash, dot segment and letter case all differ from the registered /api/v1/query_range.
  // A 307 makes the client repeat the POST unchanged.
  RouteLoop(state, http::verb::post, "//API/v1/./Query_Range", 307);
}
void BM_MethodNotAllowed(benchmark::State& state) {
  // The path is registered but not for PUT, hence 405 and not 404.
  RouteLoop(state, http::verb::put, "/api/v1/query", 405);
}

BENCHMARK(BM_Routed);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_TrailingSlashRedirect);
BENCHMARK(BM_FixedPathRedirect);
BENCHMARK(BM_MethodNotAllowed);

}  // namespace
}  // namespace platform
