// Forwarder: the one road from a route of the service to Prometheus.
//
// The query routes and the data-source routes (series, labels, label values,
// exemplars, metadata, buildinfo) all send through Forward. A route builds the
// parameters to send (already scoped to the caller's project) and names the
// upstream path; Forward joins that path to the Prometheus endpoint's path,
// encodes the parameters as the URL's query text (names in byte order), sends the
// caller's method with no body and none of the caller's headers, and relays the
// answer.
//
// Two modes:
//   - kStream: an answer that fits in a few hundred KiB (the common case) is
//     returned in `data`, to go out in one write; a longer one is relayed as it
//     arrives through the request's streaming writer (inflated when Prometheus
//     gzips it), with Prometheus's status and Content-Type, reading from
//     Prometheus only as fast as the caller takes it, so a forward holds bounded
//     memory whatever the answer's size. Once the writer has begun, the server
//     ignores the route's own answer. When Prometheus fails after the answer has
//     begun, the answer is aborted: the caller's connection closes without a
//     complete answer.
//   - kBuffered: the answer's body is read whole, up to kForwardBufferLimit bytes,
//     and returned in `data` with Prometheus's status, for a route that must look
//     at the body before relaying it (for example to filter it). A longer answer is
//     a 500 failure.
//
// Failures are values: a URL longer than Prometheus accepts gives 400 with a
// bad_data document and one error line; no answer at all (refused, set-up limit,
// proxy refusal, too many redirects, the caller leaving) gives Error 500 with the
// cause, logged once as `err`. The caller leaving at any point abandons the
// upstream exchange and frees its connection.
//
// A wait for a place before the upstream exchange (a queue in front of
// Prometheus) belongs in Forward, between the caller check and Open.
//
// Thread-safety: one Forwarder per process, shared by every connection's
// coroutine; Forward runs on the caller's coroutine. The client, logger and
// metrics given to the constructor must outlive it.

#ifndef SCOPEGATE_CMD_SCOPEGATE_FORWARDER_H_
#define SCOPEGATE_CMD_SCOPEGATE_FORWARDER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"
#include "cmd/scopegate/metrics.h"
#include "cmd/scopegate/scoped_params.h"
#include "cmd/scopegate/upstream_share.h"
#include "platform/client/pooled_client.h"
#include "platform/codec/url.h"
#include "platform/log/log.h"

namespace scopegate {

enum class ForwardMode { kStream, kBuffered };

// The most a kBuffered forward reads of an answer's (inflated) body.
inline constexpr size_t kForwardBufferLimit = size_t{8} << 20;

// The longest forwarded request target (path and query text) that is sent: Prometheus reads
// at most 1 MiB of request line and headers, and the rest of its header block needs room.
inline constexpr size_t kForwardTargetLimit = (size_t{1} << 20) - 4096;

class Forwarder {
 public:
  // `endpoint`: "http://" + PrometheusAddress, trailing "/" removed from its path.
  // Every forward first takes its project's turn at `share` (upstream_share.h).
  Forwarder(platform::PooledClient& client, platform::Url endpoint, platform::Logger& logger,
            ServiceMetrics& metrics, UpstreamShare& share);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Sends `params` to Prometheus at `upstream_path` (a decoded path such as
  // "/api/v1/series") on behalf of `request`, and relays or returns the answer as
  // `mode` says (above).
  boost::asio::awaitable<apiFuncResult> Forward(ApiRequest& request, std::string_view upstream_path,
                                                platform::Values params, ForwardMode mode);

  // The answer to a caller's unparsable parameter: status 400 with Prometheus's
  // bad_data document; writes one debug line. Forwards nothing.
  apiFuncResult RefuseBadData(const BadData& bad);

  // A request left without an answer: Error 500 with `cause`, logged once as `err`.
  apiFuncResult Unanswered(std::string_view cause);

  // The Prometheus endpoint the forwarded paths are joined to.
  const platform::Url& endpoint() const { return endpoint_; }

 private:
  enum class TurnTaken { kPlaced, kLeft, kRefused };

  // The forwarded URL ("http://host/prefix/path?query") into *text; returns whether its part
  // before the query reads back as a URL.
  bool Target(std::string_view upstream_path, const platform::Values& params, std::string* text);
  // The answers to a forward that is not sent: the caller left, or its target is too long.
  apiFuncResult Canceled(std::string_view method, std::string_view url);
  apiFuncResult RefuseLongTarget(size_t request_target);
  // The wait for a turn when none was free at once; the place into *place when one came.
  boost::asio::awaitable<TurnTaken> WaitTurn(ApiRequest& request,
                                             platform::FairQueue::Place* place);
  // A kBuffered forward's answer, read whole within kForwardBufferLimit into *out.
  boost::asio::awaitable<void> ReadWhole(platform::RequestContext& ctx, platform::Exchange& answer,
                                         ForwardRecord& record, std::string_view method,
                                         std::string_view url, apiFuncResult* out);
  // A kStream forward's answer into *out: whole when short, else streamed (RelayLong).
  // `encoding` is the coding the body is relayed in ("gzip", or "" for the plain body).
  // TryRelay is Relay while nothing needs to be read from the connection (forwarder.cc).
  bool TryRelay(platform::Exchange& answer, apiFuncResult* out, std::string_view* pending);
  boost::asio::awaitable<void> Relay(platform::RequestContext& ctx, platform::Exchange& answer,
                                     std::string_view encoding, std::string_view method,
                                     std::string_view url, std::string_view pending,
                                     apiFuncResult* out);
  boost::asio::awaitable<apiFuncResult> RelayLong(platform::RequestContext& ctx,
                                                  platform::Exchange& answer,
                                                  std::string_view encoding, std::string& body,
                                                  std::string_view piece, std::string_view method,
                                                  std::string_view url);

  platform::PooledClient& client_;
  const platform::Url endpoint_;
  platform::Logger& logger_;
  ServiceMetrics& metrics_;
  UpstreamShare& share_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_FORWARDER_H_
