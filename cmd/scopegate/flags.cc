// The service's options, bound to the Config, and the start-up failure path.

#include "cmd/scopegate/flags.h"

#include "cmd/scopegate/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace scopegate {
namespace {

constexpr std::string_view kFailureContext = "Error parsing commandline arguments";

}  // namespace

// "/usr/bin/scopegate" gives "scopegate"; a path without a slash is returned whole, and one ending
// in a slash gives an empty name.
std::string AppName(std::string_view program_path) {
  size_t slash = program_path.rfind('/');
  return std::string(slash == std::string_view::npos ? program_path
                                                     : program_path.substr(slash + 1));
}

// Each option writes through a pointer into *cfg. Defaults are handed over as text taken from
// DefaultConfig, not from *cfg, which is why the integer ones go through std::to_string (120
// becomes "120").
std::unique_ptr<platform::options::App> NewCommandLine(std::string app_name, Config* cfg) {
  auto app = std::make_unique<platform::options::App>(std::move(app_name), "The Scopegate");
  app->Flag("listen-address", "Address to listen on.", DefaultConfig.ListenAddress,
            platform::options::TextValue(&cfg->ListenAddress));
  app->Flag("keystone-address", "Keystone address", DefaultConfig.KeystoneAddress,
            platform::options::TextValue(&cfg->KeystoneAddress));
  app->Flag("keystone-auth-url", "Keystone authentication URL", DefaultConfig.KeystoneAuthUrl,
            platform::options::TextValue(&cfg->KeystoneAuthUrl));
  app->Flag("backend-auth-url", "Backend authentication URL", DefaultConfig.BackendAuthUrl,
            platform::options::TextValue(&cfg->BackendAuthUrl));
  app->Flag("prometheus-address", "Prometheus address", DefaultConfig.PrometheusAddress,
            platform::options::TextValue(&cfg->PrometheusAddress));
  app->Flag("cache-max-size", "The maximum size of tokens cache",
            std::to_string(DefaultConfig.CacheMaxSize),
            platform::options::IntValue(&cfg->CacheMaxSize));
  app->Flag("cache-item-ttl", "Default cache TTL", std::to_string(DefaultConfig.CacheItemTTL),
            platform::options::IntValue(&cfg->CacheItemTTL));
  app->Flag("upstream-max-in-flight", "Most requests forwarded to Prometheus at once",
            std::to_string(DefaultConfig.upstream_max_in_flight),
            platform::options::IntValue(&cfg->upstream_max_in_flight));
  app->Flag("upstream-max-queued-per-project",
            "Most requests of one project waiting for Prometheus",
            std::to_string(DefaultConfig.upstream_max_queued_per_project),
            platform::options::IntValue(&cfg->upstream_max_queued_per_project));
  // The default is spelled out here because DefaultConfig leaves LogLevel empty.
  app->Flag("log-level",
            "Only log messages with the given severity or above. One of: [debug, info, warn, "
            "error]",
            "info",
            platform::options::CustomValue([cfg](std::string_view word) -> platform::Result<void> {
              // An unknown word comes back as this option's error, and cfg->LogLevel is assigned
              // only after the word has parsed.
              platform::Result<LogLevel> level = ParseLogLevel(word);
              if (!level) return level.error();
              cfg->LogLevel = std::move(*level);
              return {};
            }));
  return app;
}

CommandLineOutcome RunCommandLine(const std::vector<std::string>& argv, Config* cfg,
                                  const platform::options::Widths& widths) {
  std::vector<std::string> args;
  // The guard keeps begin() + 1 within range when argv is empty; with only the program path, args
  // stays empty too.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  auto app = NewCommandLine(argv.empty() ? "scopegate" : AppName(argv[0]), cfg);

  CommandLineOutcome outcome;
  platform::options::CommandLineOutcome parsed = app->Parse(args, widths);
  outcome.out = std::move(parsed.out);
  outcome.err = std::move(parsed.err);
  outcome.exit_status = parsed.exit_status;
  // No error does not mean start-up goes on: the parser may have set an exit status of its own,
  // copied above, which the caller must still check.
  if (!parsed.error) return outcome;

  outcome.err += std::string(kFailureContext) + ": " + parsed.error->message + "\n";
  // Only the error text of this second pass is kept. It follows the failure message, and the
  // status is 1 whatever either pass reported.
  platform::options::CommandLineOutcome usage = app->Usage(args, widths);
  outcome.err += usage.err;
  outcome.exit_status = 1;
  return outcome;
}

void ParseCommandLine(int argc, char** argv, Config* cfg) {
  // A negative argc is clamped to 0, so the copied range is never reversed.
  std::vector<std::string> all(argv, argv + std::max(argc, 0));
  CommandLineOutcome outcome =
      RunCommandLine(all, cfg,
                     platform::options::Widths{platform::options::OutputWidth(STDOUT_FILENO),
                                               platform::options::OutputWidth(STDERR_FILENO)});
  // Both texts are written and flushed before the exit check, standard output first, so they keep
  // that order when the two streams share a terminal.
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stderr);
  // This tests whether a status is present, not its value: a status of 0 ends the process as well,
  // and only an unset one returns to the caller.
  if (outcome.exit_status) std::exit(*outcome.exit_status);
}

}  // namespace scopegate
