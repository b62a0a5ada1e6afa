// The service's logger and its level word.
//
// NewLogger builds the one logger of the process: key=value lines on standard error,
// filtered by the configured LogLevel (see platform/log/log.h for the line format).
// Both functions are safe to call from any thread; they keep no state.

#ifndef SCOPEGATE_CMD_SCOPEGATE_LOGGING_H_
#define SCOPEGATE_CMD_SCOPEGATE_LOGGING_H_

#include <memory>
#include <string>
#include <string_view>

#include "cmd/scopegate/config.h"
#include "platform/log/log.h"
#include "platform/result/result.h"

namespace scopegate {

// The LogLevel of `word`: the word itself and the severities it lets pass: "debug"
// all four, "info" info and above, "warn" warn and error, "error" error only. The
// word must be one of those four exactly, in lower case; any other word fails with
// "unrecognized log level: " followed by the word.
platform::Result<LogLevel> ParseLogLevel(std::string_view word);

// Returns the logger writing to standard error, passing the severities in
// cfg.LogLevel.o. Never fails.
// REQUIRES: cfg.LogLevel was set by ParseLogLevel (an empty LogLevel passes nothing).
std::unique_ptr<platform::Logger> NewLogger(const Config& cfg);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_LOGGING_H_
