/*
 * Counts and times the service's requests, validations and forwarded queries, and offers the
 * numbers through one registry. Series with a fixed set of labels are registered in the
 * constructor and then reached through stored pointers. Routes are learned as requests arrive, so
 * their numbers sit in a table of slots that only grows, which two collectors turn into samples.
 * ValidationRecord and ForwardRecord each time one exchange and write into the ServiceMetrics they
 * were given, which must outlive them. The Watch functions register callbacks that read figures
 * kept by other objects.
 */
#include "cmd/scopegate/metrics.h"

#include <iterator>
#include <utility>

#include "platform/metrics/process_metrics.h"

namespace scopegate {

#ifndef SCOPEGATE_VERSION
// A build that sets this macro has to give a string literal, since it initializes a char array.
#define SCOPEGATE_VERSION "unknown"
#endif
const char kBuildVersion[] = SCOPEGATE_VERSION;

using platform::Labels;
using platform::MetricType;
using Clock = std::chrono::steady_clock;

namespace {

// Answers from under a millisecond (the router's own) to the minutes a heavy
// range query may take.
constexpr double kRequestBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                      0.5,    1,     2.5,    5,     10,   30,    60,   120, 300};
// An identity service answers in milliseconds; the client gives up after 10 s.
constexpr double kValidationBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1,     2.5,  5,     10};
// A lookup in memory: a microsecond when all is well, more under lock contention.
constexpr double kCacheBuckets[] = {1e-6, 2.5e-6, 5e-6,   1e-5, 2.5e-5,
                                    5e-5, 1e-4,   2.5e-4, 5e-4, 1e-3};

constexpr unsigned kFirstCode = 100, kCodes = 500;  // status codes 100..599

// By AuthPath: an application credential's exchange is Keystone's token issuing, slower and
// refused for other reasons than a validation, so it is counted apart.
constexpr const char* kPathNames[] = {"backend", "keystone", "application_credential"};
constexpr size_t kPaths = std::size(kPathNames);
// These names, like kPathNames and kFailureNames, are picked by the numeric value of an
// enumerator. Their order has to follow the enums, or counts would appear under the wrong label
// with nothing failing.
constexpr const char* kOutcomeNames[] = {"ok", "refused", "failed"};
constexpr const char* kFailureNames[] = {"connect", "reset", "timeout", "cancelled", "other"};

size_t PathIndex(AuthPath path) { return static_cast<size_t>(path); }

}  // namespace

// Kinds without a label of their own leave the switch and count as kOther. The switch lists its
// kinds and has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added one.
UpstreamFailure UpstreamFailureOf(platform::Failure::Kind kind) {
  using Kind = platform::Failure::Kind;
  switch (kind) {
    case Kind::kConnect:
      return UpstreamFailure::kConnect;
    case Kind::kReset:
      return UpstreamFailure::kReset;
    case Kind::kTimeout:
      return UpstreamFailure::kTimeout;
    case Kind::kCancelled:
      return UpstreamFailure::kCancelled;
    case Kind::kRefused:
    case Kind::kInvalid:
    case Kind::kLimit:
    case Kind::kOther:
      break;
  }
  return UpstreamFailure::kOther;
}

// The numbers of one route. The name is const, so threads may compare it without a lock once the
// slot is published.
struct ServiceMetrics::Route {
  explicit Route(std::string name) : route(std::move(name)), duration(kRequestBuckets) {}
  const std::string route;                   // the label value
  platform::CounterArray<kCodes + 1> codes;  // 100..599, then the codes outside
  platform::Histogram duration;
};

ServiceMetrics::ServiceMetrics(std::string_view version)
    : overflow_(std::make_unique<Route>("other")) {
  platform::Registry& r = registry_;
  r.AddGauge("scopegate_build_info", "Always 1; the version of the running build as a label.",
             {{"version", std::string(version)}})
      .Set(1);
  platform::AddProcessMetrics(r);

  // The two request families go through collectors because their route labels are not known yet.
  // The collectors capture this, so the object must stay at its address for as long as the
  // registry can call them.
  r.AddCollector(MetricType::kCounter, "scopegate_http_requests_total",
                 "Requests answered, by route pattern and status code.",
                 [this](std::vector<platform::Sample>* out) { CollectRequests(out); });
  r.AddCollector(MetricType::kHistogram, "scopegate_http_request_duration_seconds",
                 "Time from a request's header to its answer, by route pattern.",
                 [this](std::vector<platform::Sample>* out) { CollectDurations(out); });

  forward_first_byte_ = &r.AddHistogram(
      "scopegate_query_upstream_first_byte_seconds",
      "Time from sending a forwarded query to the first byte of Prometheus's answer.",
      kRequestBuckets);
  forward_duration_ = &r.AddHistogram(
      "scopegate_query_upstream_duration_seconds",
      "Time from sending a forwarded query to the end of Prometheus's answer.", kRequestBuckets);
  // The bound comes from upstream_failures_, so that array may not have more slots than
  // kFailureNames has labels.
  for (size_t k = 0; k < upstream_failures_.size(); ++k) {
    upstream_failures_[k] = &r.AddCounter("scopegate_query_upstream_failures_total",
                                          "Forwarded queries without a whole answer, by kind.",
                                          {{"kind", kFailureNames[k]}});
  }

  // Each pair of path and outcome gets its counter here, so recording an exchange later is an
  // array lookup with no registration.
  for (size_t p = 0; p < kPaths; ++p) {
    for (size_t o = 0; o < 3; ++o) {
      validations_[p][o] =
          &r.AddCounter("scopegate_validations_total",
                        "Validation exchanges with the identity service, by path and outcome.",
                        {{"path", kPathNames[p]}, {"outcome", kOutcomeNames[o]}});
    }
  }
  for (size_t p = 0; p < kPaths; ++p) {
    validation_duration_[p] = &r.AddHistogram("scopegate_validation_duration_seconds",
                                              "Duration of validation exchanges, by path.",
                                              kValidationBuckets, {{"path", kPathNames[p]}});
  }
  validations_in_flight_ = &r.AddGauge("scopegate_validations_in_flight",
                                       "Validation exchanges waiting for the identity service.");

  cache_hits_ = &r.AddCounter("scopegate_validation_cache_hits_total",
                              "Validation cache lookups that found an unexpired identity.");
  cache_misses_ =
      &r.AddCounter("scopegate_validation_cache_misses_total",
                    "Validation cache lookups that found nothing, or an expired entry.");
  cache_lookup_ = &r.AddHistogram("scopegate_validation_cache_lookup_seconds",
                                  "Duration of validation cache lookups.", kCacheBuckets);

  // Slot 0 answers for requests no route matched.
  routes_[0] = std::make_unique<Route>("unrouted");
  // From here on at least one slot is in use; RouteFor relies on slot 0 being filled and starts
  // its search at slot 1.
  routes_used_.store(1, std::memory_order_release);
}

ServiceMetrics::~ServiceMetrics() = default;

// Finds the slot of a route, adding one on first sight. Known routes are found by a linear scan
// without the lock. A filled slot is not replaced or removed, so the returned reference stays good
// for the life of the object.
ServiceMetrics::Route& ServiceMetrics::RouteFor(std::string_view route) {
  if (route.empty() || route == "unrouted") return *routes_[0];
  size_t used = routes_used_.load(std::memory_order_acquire);
  for (size_t i = 1; i < used; ++i) {
    if (routes_[i]->route == route) return *routes_[i];
  }
  std::lock_guard lock(routes_mu_);
  // Another thread may have added the same route between the first scan and the lock; without a
  // second scan one route could take two slots and be reported twice. Relaxed order is enough,
  // because after construction the count changes only under this mutex.
  used = routes_used_.load(std::memory_order_relaxed);
  for (size_t i = 1; i < used; ++i) {
    if (routes_[i]->route == route) return *routes_[i];
  }
  // Once the table is full, further new routes share one slot labelled "other", which bounds both
  // the memory and the number of series.
  if (used == kMaxRoutes) return *overflow_;
  routes_[used] = std::make_unique<Route>(std::string(route));
  // The slot is filled before the count is raised. This release store pairs with the acquire
  // loads, so a thread that sees the new count also sees the finished Route.
  routes_used_.store(used + 1, std::memory_order_release);
  return *routes_[used];
}

void ServiceMetrics::RequestServed(std::string_view route, unsigned status,
                                   std::chrono::nanoseconds took) {
  Route& r = RouteFor(route);
  // Status 404 goes to index 304. A status outside the range, such as 0 or 600, goes to the extra
  // index 500, which is reported with the code "other".
  if (status >= kFirstCode && status < kFirstCode + kCodes) {
    r.codes.Increment(status - kFirstCode);
  } else {
    r.codes.Increment(kCodes);
  }
  r.duration.ObserveDuration(took);
}

void ServiceMetrics::CollectRequests(std::vector<platform::Sample>* out) const {
  const size_t used = routes_used_.load(std::memory_order_acquire);
  // Runs one step past the used slots to take in overflow_: with three slots used, i is 0 to 2 for
  // the table and 3 for overflow_. Codes with a zero count yield no sample, so a route shows only
  // the codes it has answered with.
  for (size_t i = 0; i <= used; ++i) {
    const Route& r = i < used ? *routes_[i] : *overflow_;
    for (unsigned c = 0; c < kCodes; ++c) {
      if (const uint64_t n = r.codes.Value(c)) {
        out->push_back({"scopegate_http_requests_total",
                        {{"route", r.route}, {"code", std::to_string(kFirstCode + c)}},
                        static_cast<double>(n)});
      }
    }
    if (const uint64_t n = r.codes.Value(kCodes)) {
      out->push_back({"scopegate_http_requests_total",
                      {{"route", r.route}, {"code", "other"}},
                      static_cast<double>(n)});
    }
  }
}

void ServiceMetrics::CollectDurations(std::vector<platform::Sample>* out) const {
  const size_t used = routes_used_.load(std::memory_order_acquire);
  for (size_t i = 0; i <= used; ++i) {
    const Route& r = i < used ? *routes_[i] : *overflow_;
    // "unrouted" and "other" only once they have counted something.
    if ((i == 0 || i == used) && r.duration.Read().count == 0) continue;
    platform::AppendHistogramSamples("scopegate_http_request_duration_seconds",
                                     {{"route", r.route}}, r.duration, out);
  }
}

// The callbacks are handed to the registry and run later, so whatever they capture must live as
// long as metrics can still be collected.
void ServiceMetrics::WatchServer(std::function<double()> connections_open,
                                 std::function<double()> requests_in_flight) {
  registry_.AddCallback(MetricType::kGauge, "scopegate_http_connections_open",
                        "Client connections open now.", {}, std::move(connections_open));
  registry_.AddCallback(MetricType::kGauge, "scopegate_http_requests_in_flight",
                        "Requests whose header has arrived and whose answer is not yet written.",
                        {}, std::move(requests_in_flight));
}

void ServiceMetrics::WatchCache(std::function<double()> entries,
                                std::function<double()> evictions) {
  registry_.AddCallback(MetricType::kGauge, "scopegate_validation_cache_entries",
                        "Identities held by the validation cache, expired ones included.", {},
                        std::move(entries));
  registry_.AddCallback(MetricType::kCounter, "scopegate_validation_cache_evictions_total",
                        "Entries the validation cache removed to stay within its size.", {},
                        std::move(evictions));
}

void ServiceMetrics::WatchCoalescer(std::function<double()> joins) {
  registry_.AddCallback(MetricType::kCounter, "scopegate_validation_coalesced_total",
                        "Requests that joined a validation already running for the same "
                        "credentials instead of starting their own.",
                        {}, std::move(joins));
}

// Both objects are captured by reference: cache and group must outlive any collection from
// metrics.
void WatchValidations(ServiceMetrics& metrics, const platform::ExpiringCache<Identity>& cache,
                      const platform::Coalescer<Validation>& group) {
  metrics.WatchCache([&cache] { return static_cast<double>(cache.Size()); },
                     [&cache] { return static_cast<double>(cache.Evictions()); });
  metrics.WatchCoalescer([&group] { return static_cast<double>(group.Joins()); });
}

ValidationRecord::ValidationRecord(ServiceMetrics& m, AuthPath path)
    : metrics_(&m), path_(path), start_(Clock::now()), in_flight_(*m.validations_in_flight_) {}

// Returns the result it was given, so a call can wrap the value on its way to the caller. Only the
// first call counts; later ones pass their value through. An error with code 401 is a refusal and
// any other error, say 503, a failure. The duration is recorded for all three outcomes.
Validation ValidationRecord::operator()(Validation v) {
  if (recorded_) return v;
  recorded_ = true;
  ValidationOutcome outcome = ValidationOutcome::kOk;
  if (v.err) {
    outcome = v.err->code == 401 ? ValidationOutcome::kRefused : ValidationOutcome::kFailed;
  }
  const size_t p = PathIndex(path_);
  metrics_->validations_[p][static_cast<size_t>(outcome)]->Increment();
  metrics_->validation_duration_[p]->ObserveDuration(Clock::now() - start_);
  return v;
}

// The start time comes from the caller, so time spent before this record was built can be
// included.
ForwardRecord::ForwardRecord(ServiceMetrics& m, Clock::time_point start)
    : metrics_(&m), start_(start) {}

void ForwardRecord::FirstByte() {
  // The moment is kept as well as observed, because Ended may use it as the end of the query.
  first_byte_ = Clock::now();
  metrics_->forward_first_byte_->ObserveDuration(first_byte_ - start_);
}

void ForwardRecord::Finished() { FinishedAt(Clock::now()); }

void ForwardRecord::FinishedAt(Clock::time_point end) {
  metrics_->forward_duration_->ObserveDuration(end - start_);
}

void ForwardRecord::Failed(const platform::Failure& failure) {
  metrics_->upstream_failures_[static_cast<size_t>(UpstreamFailureOf(failure.kind()))]->Increment();
}

// Records the end of a forwarded query in one of three ways. Without err it observes a duration;
// with err and a message in upstream it counts that failure by kind; with err alone it counts a
// cancellation. The message is the test, so an upstream failure with empty text counts as
// cancelled whatever its kind. Neither error case adds to the duration histogram.
void ForwardRecord::Ended(const std::optional<Error>& err, const platform::Failure& upstream,
                          bool with_first_byte) {
  if (!err) {
    // With a first byte at 0.2 s and this call at 0.9 s, with_first_byte records 0.2 s, otherwise
    // 0.9 s. A first_byte_ still at the clock's zero point means none was noted, and the current
    // time is used.
    FinishedAt(with_first_byte && first_byte_ != Clock::time_point{} ? first_byte_ : Clock::now());
  } else if (!upstream.message().empty()) {
    Failed(upstream);
  } else {
    Cancelled();
  }
}

// Shares its counter with failures of kind kCancelled that arrive through Failed.
void ForwardRecord::Cancelled() {
  metrics_->upstream_failures_[static_cast<size_t>(UpstreamFailure::kCancelled)]->Increment();
}

}  // namespace scopegate
