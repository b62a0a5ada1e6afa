// The configuration record of the service.
//
// One Config exists per process: it starts as a copy of DefaultConfig, is filled
// from the command line (flags.h) and is only read afterwards, from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_CONFIG_H_
#define SCOPEGATE_CMD_SCOPEGATE_CONFIG_H_

#include <cstdint>
#include <string>

namespace scopegate {

// Severity bits of the level filter.
enum : unsigned {
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarn = 4,
  kLevelError = 8,
};

// A severity word ("debug", "info", "warn" or "error") with the filter setting
// it selects: `s` is the word as given, `o` the set of severity bits that pass.
struct LogLevel {
  std::string s;
  unsigned o = 0;
};

struct Config {
  std::string ListenAddress;
  std::string KeystoneAddress;
  std::string KeystoneAuthUrl;
  std::string BackendAuthUrl;
  std::string PrometheusAddress;
  int64_t CacheMaxSize = 0;
  int64_t CacheItemTTL = 0;  // seconds
  // Forwarded requests in flight towards Prometheus, and requests of one project waiting
  // for a place (upstream_share.h).
  int64_t upstream_max_in_flight = 0;
  int64_t upstream_max_queued_per_project = 0;
  ::scopegate::LogLevel LogLevel;
};

// The defaults; LogLevel is left empty and set by option parsing.
inline const Config DefaultConfig = {
    .ListenAddress = "0.0.0.0:3101",
    .KeystoneAddress = "127.0.0.1:5000",
    .KeystoneAuthUrl = "/v3/auth/tokens",
    .BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/",
    .PrometheusAddress = "127.0.0.1:9090",
    .CacheMaxSize = 1000,
    .CacheItemTTL = 120,
    .upstream_max_in_flight = 20,
    .upstream_max_queued_per_project = 100,
    .LogLevel = {},
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_CONFIG_H_
