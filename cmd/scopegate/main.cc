// The scopegate process: parse the command line, build the service object, serve
// until SIGTERM or SIGINT, then let the requests in flight finish and exit 0.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/scopegate/config.h"
#include "cmd/scopegate/flags.h"
#include "cmd/scopegate/health.h"
#include "cmd/scopegate/service.h"
#include "cmd/scopegate/shutdown.h"
#include "platform/http/router.h"

namespace {

// Longest wait for requests in flight once a shutdown is asked for.
constexpr auto kDrainGrace = std::chrono::seconds(30);

// One serving thread per core this process may run on: the cores of its CPU
// affinity mask (a cpuset or `taskset` narrows it), not every core the machine has.
unsigned ServingThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

[[noreturn]] void ExitFailed(const char* context, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", context, cause.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  scopegate::Config cfg = scopegate::DefaultConfig;
  scopegate::ParseCommandLine(argc, argv, &cfg);

  platform::Result<std::unique_ptr<scopegate::Scopegate>> built = scopegate::NewScopegate(cfg);
  if (!built) ExitFailed("Failed to initialize scopegate", built.error().message());
  scopegate::Scopegate& service = **built;

  scopegate::Health health;
  platform::Router router;
  scopegate::Routes(router, service, health);

  const unsigned threads = ServingThreads();
  // Every answered request is counted, the router's own answers and the
  // server's refusals included.
  platform::ServerOptions options;
  options.observer = [&metrics = service.metrics](const platform::RequestRecord& r) {
    metrics.RequestServed(r.route, r.status, r.duration);
  };
  platform::HttpServer server(router, threads, std::move(options));
  service.metrics.WatchServer(
      [&server] { return static_cast<double>(server.connections_open()); },
      [&server] { return static_cast<double>(server.requests_in_flight()); });
  if (platform::Result<void> listening = server.Listen(cfg.ListenAddress); !listening) {
    ExitFailed("Failed to initialize http server", listening.error().message());
  }

  health.Set(scopegate::Health::Phase::kReady);
  scopegate::SignalShutdown shutdown(server, health, kDrainGrace);
  platform::Result<void> served = server.Run();
  if (!shutdown.requested()) {
    ExitFailed("Failed to initialize http server",
               served ? "http: server stopped" : served.error().message());
  }
  // The drain is over. The serving objects are not unwound: connections still
  // open belong to callers that are told nothing more, and every log line is
  // already written (the logger writes each record with one write(2)).
  std::fflush(stdout);
  std::_Exit(0);
}
