/*
 * Admits forwarded requests to Prometheus through a fair queue and keeps the figures about it.
 * WaitTurn is for a request that got no place from TryPlace: it ends with a place, with the caller
 * gone, or with a 429 it has written itself. That refusal goes through Refused into a small table
 * of counts, which CollectRefusals reads under the same mutex when the registry collects.
 */
#include "cmd/scopegate/upstream_share.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "platform/http/caller_watch.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::MetricType;

namespace {

// From a millisecond to a minute: a wait behind one slow query lasts seconds.
constexpr double kWaitBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                   0.5,   1,      2.5,   5,    10,    30,   60};

// The refusal in the form of Prometheus's own errors. The text holds nothing a caller sent.
constexpr std::string_view kRefusalBody =
    R"({"status":"error","errorType":"unavailable","error":"too many requests of this project )"
    R"(are waiting for Prometheus; retry later"})";

}  // namespace

// Both bounds are clamped while still signed: cast first, a -1 would become a huge size_t and lift
// the bound. So -1 gives 1 place and a queue of 0.
UpstreamShare::UpstreamShare(platform::Registry& registry, int64_t max_in_flight,
                             int64_t max_queued_per_project)
    : queue_(static_cast<std::size_t>(std::max<int64_t>(max_in_flight, 1)),
             static_cast<std::size_t>(std::max<int64_t>(max_queued_per_project, 0))) {
  // The callbacks capture `this`, so nothing may be collected from the registry once the share is
  // destroyed.
  registry.AddCallback(MetricType::kGauge, "scopegate_upstream_requests_waiting",
                       "Forwarded requests waiting for a place towards Prometheus.", {},
                       [this] { return static_cast<double>(queue_.waiting()); });
  registry.AddCallback(MetricType::kGauge, "scopegate_upstream_requests_in_flight",
                       "Forwarded requests holding a place towards Prometheus.", {},
                       [this] { return static_cast<double>(queue_.in_use()); });
  wait_ = &registry.AddHistogram(
      "scopegate_upstream_wait_seconds",
      "Time a forwarded request that found every place taken waited for one.", kWaitBuckets);
  registry.AddCollector(MetricType::kCounter, "scopegate_upstream_refusals_total",
                        "Requests refused because their project's queue was full, by route.",
                        [this](std::vector<platform::Sample>* out) { CollectRefusals(out); });
}

boost::asio::awaitable<UpstreamShare::Turn> UpstreamShare::WaitTurn(ApiRequest& request) {
  auto acquire = [&](boost::asio::cancellation_slot cancel) {
    return queue_.Acquire(request.project(), cancel);
  };
  std::pair<platform::FairQueue::Admission, bool> got =
      co_await platform::UnlessCallerLeaves<platform::FairQueue::Admission>(request.context(),
                                                                            acquire);
  platform::FairQueue::Admission& admission = got.first;
  // Observed before the outcome is looked at, so a wait that ended with the caller leaving counts
  // too.
  if (admission.waited) wait_->ObserveDuration(admission.wait);
  Turn turn;
  // Both tests are needed: the caller can leave just as its place is granted. That place is never
  // moved into `turn`, so it ends with `got` on return.
  if (got.second || admission.outcome == platform::FairQueue::Outcome::kCancelled) {
    // A place granted as the caller left goes back at once, to the next in turn.
    turn.left = true;
    co_return turn;
  }
  if (admission.outcome == platform::FairQueue::Outcome::kPlaced) {
    turn.place = std::move(admission.place);
    co_return turn;
  }
  // Only a full queue gets here. Counted before the writes, so a refusal whose answer cannot be
  // delivered still shows.
  Refused(request.context().route());
  http::response_header<> head;
  head.result(http::status::too_many_requests);
  head.set(http::field::content_type, "application/json");
  head.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
  platform::ResponseWriter& writer = request.context().writer();
  // A failed write ends the connection; there is nobody left to tell.
  bool sent = static_cast<bool>(co_await writer.Begin(head, kRefusalBody.size()));
  if (sent) sent = static_cast<bool>(co_await writer.Write(kRefusalBody));
  if (sent) sent = static_cast<bool>(co_await writer.Finish());
  if (!sent) writer.Abort();
  // The body went out through the writer, so the result carries just the status, with no data and
  // no error.
  turn.refusal = apiFuncResult{"", 429, std::nullopt};
  co_return turn;
}

void UpstreamShare::Refused(std::string_view route) {
  if (route.empty()) route = "unrouted";
  std::lock_guard<std::mutex> lock(refusals_mu_);
  auto it = std::find_if(refusals_.begin(), refusals_.end(),
                         [&](const auto& r) { return r.first == route; });
  if (it == refusals_.end()) {
    // Bounds the label values. With 64 routes stored, a 65th new one is counted as "other", which
    // becomes the 65th entry; the second search finds that entry for later ones instead of adding
    // it again.
    if (refusals_.size() >= kMaxRoutes) route = "other";
    it = std::find_if(refusals_.begin(), refusals_.end(),
                      [&](const auto& r) { return r.first == route; });
    if (it == refusals_.end()) it = refusals_.insert(refusals_.end(), {std::string(route), 0});
  }
  ++it->second;
}

// A route has no sample until its first refusal.
void UpstreamShare::CollectRefusals(std::vector<platform::Sample>* out) const {
  std::lock_guard<std::mutex> lock(refusals_mu_);
  for (const auto& [route, n] : refusals_) {
    out->push_back(
        {"scopegate_upstream_refusals_total", {{"route", route}}, static_cast<double>(n)});
  }
}

}  // namespace scopegate
