/*
 * Turns the configured level word into a mask of severity bits and builds the standard error
 * logger that filters by it. The mask from ParseLogLevel travels in the Config to NewLogger, which
 * passes it on unchanged, so parsing has to come first.
 */
#include "cmd/scopegate/logging.h"

#include <unistd.h>

namespace scopegate {

// The filter works on the logger's severity bits directly.
static_assert(kLevelDebug == static_cast<unsigned>(platform::Severity::kDebug));
static_assert(kLevelInfo == static_cast<unsigned>(platform::Severity::kInfo));
static_assert(kLevelWarn == static_cast<unsigned>(platform::Severity::kWarn));
static_assert(kLevelError == static_cast<unsigned>(platform::Severity::kError));

platform::Result<LogLevel> ParseLogLevel(std::string_view word) {
  unsigned bits;
  // The mask is a set, not a threshold, so each branch must also name the graver severities:
  // "warn" gives kLevelWarn | kLevelError.
  if (word == "debug") {
    bits = kLevelDebug | kLevelInfo | kLevelWarn | kLevelError;
  } else if (word == "info") {
    bits = kLevelInfo | kLevelWarn | kLevelError;
  } else if (word == "warn") {
    bits = kLevelWarn | kLevelError;
  } else if (word == "error") {
    bits = kLevelError;
  } else {
    return platform::Fail("unrecognized log level: " + std::string(word));
  }
  LogLevel level;
  level.s = word;
  level.o = bits;
  return level;
}

std::unique_ptr<platform::Logger> NewLogger(const Config& cfg) {
  return std::make_unique<platform::Logger>(cfg.LogLevel.o, STDERR_FILENO);
}

}  // namespace scopegate
