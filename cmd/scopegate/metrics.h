// ServiceMetrics: the figures the service publishes on GET /metrics (served by
// operations.h, beside the health endpoints, which keep no figures here).
//
// What is measured, each an aggregate over all callers: requests by route
// pattern and status code with their duration; forwarded queries' time to the
// upstream answer's first byte and in total, and upstream failures by kind;
// identity validations by path and outcome with their duration, validations in
// flight and coalesced joins; the validation cache's hits, misses, evictions,
// entries and lookup time; connections open and requests in flight; the
// process; the build. No label ever carries a project ID, a token, a cookie or
// anything else a caller sent: label values come from fixed sets (paths,
// outcomes, failure kinds, status codes) or from the route table, never from a
// request's own path.
//
// Every figure on the request path is a relaxed atomic created at start-up (or,
// for a route seen for the first time, once per route), so recording takes no
// lock and allocates nothing. The figures other objects already keep (the
// cache's size, the coalescer's joins, the server's connection count) are read
// through callbacks at scrape time.
//
// Ownership: one ServiceMetrics per process, owned by the service object and
// outliving every request. Watched objects must outlive it too.
//
// Thread-safety: every member may be called concurrently from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_METRICS_H_
#define SCOPEGATE_CMD_SCOPEGATE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/scopegate/authenticator.h"
#include "platform/concurrency/cache.h"
#include "platform/concurrency/coalescer.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/result/result.h"

namespace scopegate {

// The version of this build, as scopegate_build_info reports it.
extern const char kBuildVersion[];

// How a validation exchange ended: an identity, the credentials refused (the
// identity service said no, or named no project: a 401), or no usable answer
// (the exchange failed: a 500).
enum class ValidationOutcome { kOk, kRefused, kFailed };

// Why a forwarded query got no answer from Prometheus.
enum class UpstreamFailure {
  kConnect,    // no connection: refused, unreachable, name not resolved
  kReset,      // the connection broke: reset, closed, or the answer cut short
  kTimeout,    // a time limit ran out
  kCancelled,  // the caller went away and the transfer was abandoned
  kOther,
};

// The label a failure of `kind` is counted under: connect, reset, timeout and cancelled as
// they are; every other kind (a refusal, an invalid answer or URL, a bound) is kOther.
UpstreamFailure UpstreamFailureOf(platform::Failure::Kind kind);

class ServiceMetrics;

// One validation exchange being measured: counts it in flight while it lives,
// and records its outcome and duration when the Validation passes through it.
class ValidationRecord {
 public:
  ValidationRecord(ValidationRecord&&) = default;
  ValidationRecord(const ValidationRecord&) = delete;
  ValidationRecord& operator=(const ValidationRecord&) = delete;

  // Records `v` (an identity is ok, a 401 refused, any other error failed) and
  // hands it back, so that `co_return record(Validation{...})` reads as one step.
  // Only the first call records.
  Validation operator()(Validation v);

 private:
  friend class ServiceMetrics;
  ValidationRecord(ServiceMetrics& m, AuthPath path);

  ServiceMetrics* metrics_;
  AuthPath path_;
  std::chrono::steady_clock::time_point start_;
  platform::GaugeHold in_flight_;
  bool recorded_ = false;
};

// One forwarded query being measured, from just before it is sent.
class ForwardRecord {
 public:
  ForwardRecord(ForwardRecord&&) = default;
  ForwardRecord(const ForwardRecord&) = delete;
  ForwardRecord& operator=(const ForwardRecord&) = delete;

  // Prometheus's answer began (its status line arrived): the time to the
  // first byte.
  void FirstByte();
  // The whole answer arrived: the total time.
  void Finished();
  // No whole answer: `failure` is the client's, counted by its kind (never by its words).
  void Failed(const platform::Failure& failure);
  // The caller went away and the transfer was abandoned.
  void Cancelled();

  // The answer was relayed: Finished without `err`; else Failed with `upstream` when the
  // exchange failed (its error(), with a message), else Cancelled: the caller went away
  // midway. `with_first_byte`: the whole answer was there when its first byte was, with
  // nothing awaited since FirstByte, whose clock reading then serves as the end's.
  void Ended(const std::optional<Error>& err, const platform::Failure& upstream,
             bool with_first_byte = false);

 private:
  friend class ServiceMetrics;
  ForwardRecord(ServiceMetrics& m, std::chrono::steady_clock::time_point start);
  void FinishedAt(std::chrono::steady_clock::time_point end);

  ServiceMetrics* metrics_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point first_byte_{};
};

class ServiceMetrics {
 public:
  // Registers every figure, with `version` in scopegate_build_info.
  explicit ServiceMetrics(std::string_view version = kBuildVersion);
  ~ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // -- requests
  // One answered request: `route` is the route pattern that served it, or ""
  // or "unrouted" when no route matched (the router's own 404, 405, redirect
  // or OPTIONS answer), both labelled route="unrouted", or another fixed word
  // of the server's. Beyond kMaxRoutes distinct patterns, further ones count
  // as "other". REQUIRES: `route` comes from the route table or the server's
  // fixed words, never from the request: it becomes a label value.
  void RequestServed(std::string_view route, unsigned status, std::chrono::nanoseconds took);
  // Reads the server's own counts at each scrape: connections open and
  // requests in flight.
  void WatchServer(std::function<double()> connections_open,
                   std::function<double()> requests_in_flight);

  // -- forwarded queries
  ForwardRecord StartForward() { return StartForward(std::chrono::steady_clock::now()); }
  // The same, started at `now`: the current time by the steady clock, just read by the caller.
  ForwardRecord StartForward(std::chrono::steady_clock::time_point now) {
    return ForwardRecord(*this, now);
  }

  // -- validations
  ValidationRecord StartValidation(AuthPath path) { return ValidationRecord(*this, path); }

  // Looks `key` up in `cache` at `now` (the current time by the cache's clock), counting a
  // hit (an entry unexpired at `now`) or a miss and timing the lookup.
  template <class V>
  std::optional<typename platform::ExpiringCache<V>::Entry> CacheGet(
      platform::ExpiringCache<V>& cache, std::string_view key,
      typename platform::ExpiringCache<V>::TimePoint now);

  // Read the cache's entry count and evictions, and the coalescer's joins, at
  // each scrape.
  void WatchCache(std::function<double()> entries, std::function<double()> evictions);
  void WatchCoalescer(std::function<double()> joins);

  // -- exposition
  // The text exposition of every figure (platform/metrics/text_format.h).
  std::string Scrape() const { return registry_.Scrape(); }
  platform::Registry& registry() { return registry_; }

  static constexpr size_t kMaxRoutes = 64;

 private:
  friend class ValidationRecord;
  friend class ForwardRecord;

  // The counters of one route pattern: one per status code 100..599, and the
  // duration histogram.
  struct Route;
  Route& RouteFor(std::string_view route);
  void CollectRequests(std::vector<platform::Sample>* out) const;
  void CollectDurations(std::vector<platform::Sample>* out) const;

  platform::Registry registry_;

  // Routes are published by incrementing routes_used_ after the slot is filled,
  // so a reader that sees the count sees the slots below it complete.
  std::array<std::unique_ptr<Route>, kMaxRoutes> routes_;
  std::atomic<size_t> routes_used_{0};
  std::mutex routes_mu_;                   // serialises adding a route
  const std::unique_ptr<Route> overflow_;  // route="other", once the table is full

  platform::Histogram* forward_first_byte_;
  platform::Histogram* forward_duration_;
  std::array<platform::Counter*, 5> upstream_failures_;  // by UpstreamFailure

  std::array<std::array<platform::Counter*, 3>, 3> validations_;  // [path][outcome]
  std::array<platform::Histogram*, 3> validation_duration_;       // [path]
  platform::Gauge* validations_in_flight_;

  platform::Counter* cache_hits_;
  platform::Counter* cache_misses_;
  platform::Histogram* cache_lookup_;
};

template <class V>
std::optional<typename platform::ExpiringCache<V>::Entry> ServiceMetrics::CacheGet(
    platform::ExpiringCache<V>& cache, std::string_view key,
    typename platform::ExpiringCache<V>::TimePoint now) {
  const auto start = std::chrono::steady_clock::now();
  auto entry = cache.Get(key, now);
  cache_lookup_->ObserveDuration(std::chrono::steady_clock::now() - start);
  (entry && !entry->Expired(now) ? cache_hits_ : cache_misses_)->Increment();
  return entry;
}

// Publishes the figures the validation cache and the coalescer keep themselves,
// read at each scrape: the cache's entries and evictions, the coalesced joins. Both must outlive
// `metrics`.
void WatchValidations(ServiceMetrics& metrics, const platform::ExpiringCache<Identity>& cache,
                      const platform::Coalescer<Validation>& group);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_METRICS_H_
