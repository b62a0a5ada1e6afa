// UpstreamShare: every project's fair share of Prometheus.
//
// Prometheus evaluates a fixed number of queries at once and queues the rest first come,
// first served, so one project's flood would make every other project wait behind it. The
// service therefore bounds the forwarded requests it has in flight towards Prometheus (the
// place is held from just before the upstream exchange until its answer is relayed, or the
// exchange fails) and keeps the requests over the bound waiting in one queue per project,
// served in turn (platform/concurrency/fair_queue.h): a project with one waiting request is
// served before another project's hundredth. The all-projects scope is one more project.
//
// A project's queue holds at most `queued_per_project` requests; the next one is refused at
// once with 429, a Retry-After and a Prometheus-style error document. A waiting caller that
// leaves is taken out of its queue as soon as its connection is seen closed; waiting has no
// time limit of its own. Only requests that reach Prometheus wait: the service's own answers
// (refused credentials, bad requests, the router's) never do.
//
// Figures (no label holds a project ID): requests waiting and places in use (gauges), the
// time each request that had to wait spent waiting (histogram), refusals by route pattern.
//
// Thread-safety: shared by all serving threads; every member may be called from any of them.
// WaitTurn runs on the caller's coroutine.

#ifndef SCOPEGATE_CMD_SCOPEGATE_UPSTREAM_SHARE_H_
#define SCOPEGATE_CMD_SCOPEGATE_UPSTREAM_SHARE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"
#include "platform/concurrency/fair_queue.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"

namespace scopegate {

// The seconds a refused caller is told to wait before it asks again.
inline constexpr int kRetryAfterSeconds = 1;

class UpstreamShare {
 public:
  // A caller's turn: a place held while it lives, or why there is none.
  struct Turn {
    platform::FairQueue::Place place;
    bool left = false;      // no place: the caller went away while it waited
    apiFuncResult refusal;  // no place and not left: the 429 answer (already sent)
  };

  // At most `max_in_flight` places (1 when less is given), at most `max_queued_per_project`
  // waiting requests per project (none when less than 0 is given). Registers the figures on
  // `registry`, which must outlive the share.
  UpstreamShare(platform::Registry& registry, int64_t max_in_flight,
                int64_t max_queued_per_project);
  UpstreamShare(const UpstreamShare&) = delete;
  UpstreamShare& operator=(const UpstreamShare&) = delete;

  // A place at once when one is free and no request waits (the common case: no lock, no
  // coroutine); otherwise an empty Place, and WaitTurn must be awaited.
  platform::FairQueue::Place TryPlace() { return queue_.TryAcquire(); }

  // Waits for `request`'s turn in its project's queue (ApiRequest::project), watching the caller's
  // connection meanwhile. Sends the 429 answer itself through the request's writer when the
  // project's queue is full.
  boost::asio::awaitable<Turn> WaitTurn(ApiRequest& request);

  const platform::FairQueue& queue() const { return queue_; }

  static constexpr std::size_t kMaxRoutes = 64;

 private:
  void Refused(std::string_view route);
  void CollectRefusals(std::vector<platform::Sample>* out) const;

  platform::FairQueue queue_;
  platform::Histogram* wait_;
  mutable std::mutex refusals_mu_;
  // By route pattern, at most kMaxRoutes, then "other"; guarded by refusals_mu_. Refusals
  // are rare and already off the fast path, so a lock costs nothing that matters.
  std::vector<std::pair<std::string, uint64_t>> refusals_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_UPSTREAM_SHARE_H_
