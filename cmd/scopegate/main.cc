// The scopegate process: parse the command line, build the service object, serve.

#include <cstdio>
#include <thread>

#include "cmd/scopegate/config.h"
#include "cmd/scopegate/flags.h"
#include "cmd/scopegate/service.h"
#include "platform/http/router.h"

namespace {

[[noreturn]] void ExitFailed(const char* context, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", context, cause.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  scopegate::Config cfg = scopegate::DefaultConfig;
  scopegate::ParseCommandLine(argc, argv, &cfg);

  scopegate::NewScopegateResult built = scopegate::NewScopegate(cfg);
  if (!built.scopegate) ExitFailed("Failed to initialize scopegate", built.error);

  platform::Router router;
  built.scopegate->Routes(router);

  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::string err = platform::ListenAndServe(cfg.ListenAddress, router, threads);
  ExitFailed("Failed to initialize http server", err);
}
