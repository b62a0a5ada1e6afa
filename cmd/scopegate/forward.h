// Forwarding a request to Prometheus and relaying its answer to the caller.
//
// Forward is the one road from a route of the service to Prometheus: the query routes and the
// data-source routes (series, labels, label values, exemplars, metadata, buildinfo) all send
// through it. A route builds the parameters to send (already scoped to the caller's project)
// and names the upstream path; Forward joins that path to the Prometheus endpoint's path,
// encodes the parameters as the URL's query text (names in byte order), sends the caller's
// method with no body and none of the caller's headers, and relays the answer.
//
// Two modes:
//   - kStream: an answer that fits in a few hundred KiB (the common case) is returned in
//     `data`, to go out in one write; a longer one is relayed as it arrives through the
//     request's streaming writer (inflated when Prometheus gzips it), with Prometheus's status
//     and Content-Type, reading from Prometheus only as fast as the caller takes it, so a
//     forward holds bounded memory whatever the answer's size. Once the writer has begun, the
//     server ignores the route's own answer. When Prometheus fails after the answer has begun,
//     the answer is aborted: the caller's connection closes without a complete answer.
//   - kBuffered: the answer's body is read whole, up to kForwardBufferLimit bytes, and
//     returned in `data` with Prometheus's status, for a route that must look at the body
//     before relaying it (for example to filter it). A longer answer is a 500 failure.
//
// Before the exchange the request waits for its project's turn at a place towards Prometheus,
// held until the answer is relayed or the exchange fails (upstream_share.h); when the
// project's queue is full the answer is 429, sent there.
//
// Failures are values: a URL longer than Prometheus accepts gives 400 with a bad_data
// document and one error line; no answer at all (refused, set-up limit, proxy refusal, too
// many redirects, the caller leaving) gives Error 500 with the cause, logged once as `err`.
// The caller leaving at any point abandons the upstream exchange and frees its connection.
//
// Thread-safety: runs on the caller's coroutine; the Scopegate is shared and thread-safe.

#ifndef SCOPEGATE_CMD_SCOPEGATE_FORWARD_H_
#define SCOPEGATE_CMD_SCOPEGATE_FORWARD_H_

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/scopegate/api.h"
#include "platform/codec/url.h"

namespace scopegate {

class Scopegate;

enum class ForwardMode { kStream, kBuffered };

// The most a kBuffered forward reads of an answer's (inflated) body.
inline constexpr size_t kForwardBufferLimit = size_t{8} << 20;

// The longest forwarded request target (path and query text) that is sent: Prometheus reads
// at most 1 MiB of request line and headers, and the rest of its header block needs room.
inline constexpr size_t kForwardTargetLimit = (size_t{1} << 20) - 4096;

// Sends `params` to Prometheus at `upstream_path` (a decoded path such as "/api/v1/series")
// on behalf of `call`, and relays or returns the answer as `mode` says (above).
boost::asio::awaitable<apiFuncResult> Forward(Scopegate& service, Call& call,
                                              std::string_view upstream_path,
                                              platform::Values params, ForwardMode mode);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_FORWARD_H_
