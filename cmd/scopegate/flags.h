// The service's command line: the ten options bound to the Config, and the
// start-up steps that parse them and handle a bad command line.
//
// Used once, at start-up, from one thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_FLAGS_H_
#define SCOPEGATE_CMD_SCOPEGATE_FLAGS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/scopegate/config.h"
#include "platform/options/options.h"

namespace scopegate {

// Builds the parser (application name = base name of argv[0], description
// "The Scopegate"), defines the ten options bound to *cfg, parses argv[1..].
// Returns on success with every field of *cfg set. On failure writes
// "Error parsing commandline arguments: <message>" to stderr, then the usage
// text (values error) or "<app>: error: <message>" (reading error), and exits
// with status 1. Help, long help, man page and completion options print and
// exit 0 inside.
// REQUIRES: *cfg is a copy of DefaultConfig.
void ParseCommandLine(int argc, char** argv, Config* cfg);

// What ParseCommandLine writes and whether it ends the process, without
// touching the process: `argv` is the whole argument vector (program path
// first; empty means the name "scopegate").
struct CommandLineOutcome {
  std::string out;                 // bytes for standard output
  std::string err;                 // bytes for standard error
  std::optional<int> exit_status;  // unset: start-up goes on with *cfg filled
};
// REQUIRES: *cfg is a copy of DefaultConfig.
CommandLineOutcome RunCommandLine(const std::vector<std::string>& argv, Config* cfg,
                                  const platform::options::Widths& widths);

// The parser for this service with its options bound to *cfg.
// REQUIRES: *cfg outlives the returned parser's use.
std::unique_ptr<platform::options::App> NewCommandLine(std::string app_name, Config* cfg);

// The application name for a program path: the text after its last "/".
std::string AppName(std::string_view program_path);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_FLAGS_H_
