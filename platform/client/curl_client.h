// CurlClient sends HTTP/1.1 requests to one upstream and hands back its answers.
//
// One client serves one upstream for the life of the process. It owns a libcurl multi handle
// (its settings and its cache of kept-alive connections) driven by a thread of its own, so
// the threads that await Send never block on the network. Transfers are handed to that
// thread through a locked queue; the awaiting coroutine is resumed on its own executor when
// its transfer ends, never on the client's thread.
//
// What every exchange gets: HTTP/1.1 only; "Accept-Encoding: gzip" with the answer inflated
// transparently; no cookie store; User-Agent "scopegate"; for https, verification of the
// certificate chain and of the host name, trusting the system's roots and, in addition, what
// SSL_CERT_FILE / SSL_CERT_DIR name; http and https only.
//
// Redirects are followed here, not by libcurl, so that credentials do not travel to other
// hosts, by the rule of next_hop.h: every hop carries the first request's headers, except
// that those named in `credential_headers` go along only while the chain stays on the first
// host and its subdomains and never goes from https to plain http; a Referer naming the
// previous URL is added unless the hop goes from https to http. A POST body goes along a
// followed redirect only while the method stays POST (307, 308) and the credentials go along.
// The body of a followed redirect answer is read and dropped when short, else its connection
// is cut.
//
// Failures are values: Send never throws. A failure before any answer reads
// `<Method> "<url>": <reason>`, Method being the first request's method with only its first
// letter capitalised ("Get", "Post") and url the hop's URL; its kind is set from libcurl's
// result code (a connection not made: kConnect; a time limit: kTimeout; a connection broken
// or closed without an answer: kReset; the caller gone: kCancelled; a redirect too many:
// kLimit; a request that cannot be written or a Location that cannot be read: kInvalid).
//
// Cancellation: Send supports terminal per-operation cancellation, as emitted by
// `co_await (client.Send(r) || other)`. A request may already have reached the upstream, so
// partial or total cancellation alone is ignored (the coroutine's default filter) and the
// exchange runs on. On terminal cancellation the transfer is removed from the multi handle
// at once, which closes its upstream connection, and Send completes with
// `<Method> "<url>": context canceled`. Cancellation must be emitted on the awaiting
// coroutine's executor, like for any Asio operation.
//
// Thread-safety: Send may be called from any number of threads at once.

#ifndef SCOPEGATE_PLATFORM_CLIENT_CURL_CLIENT_H_
#define SCOPEGATE_PLATFORM_CLIENT_CURL_CLIENT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/client/proxy.h"
#include "platform/result/result.h"

namespace platform {

struct ClientHeader {
  std::string name, value;
};

struct ClientRequest {
  std::string method;                 // "GET" or "POST" (POST is sent with `body`, possibly empty)
  std::string url;                    // absolute http or https URL
  std::vector<ClientHeader> headers;  // sent in this order; no CR, LF or NUL in any of them
  // When set, the exchange also ends by then, as its time limit does (whichever comes first).
  std::chrono::steady_clock::time_point deadline{};
  // POST only: the request's body, its Content-Type one of `headers`. It may carry
  // credentials, so it goes along a 307 or 308 hop only while the chain stays where
  // credentials may go (next_hop.h); a POST hop that may not have it is sent with an
  // empty body.
  std::string body{};
  // With body_only_for_200: the final status whose body is read instead of 200 (an
  // exchange that creates something is answered 201).
  long body_status = 200;
};

// An answer (of any status): what Send returns when it obtained one.
struct ClientAnswer {
  long status = 0;   // final answer's status
  std::string body;  // final answer's body (inflated), possibly partial, see body_error
  std::optional<Failure> body_error;  // set when reading the body failed part-way
};

struct CurlClientOptions {
  std::chrono::milliseconds exchange_timeout{0};  // 0 = none; else one limit for the whole
                                                  // exchange: every hop, TLS, and the body
  std::chrono::milliseconds connect_timeout{0};   // 0 = curl default
  std::chrono::seconds tcp_keepalive{0};          // 0 = off; else idle time and probe interval
  long max_idle_connections = 2;        // libcurl's cap, for the whole client, not per host
  bool proxy_from_environment = false;  // false: never a proxy, whatever the environment says;
                                        // true: the ProxyRule of the environment as it is at
                                        // the first Send
  bool body_only_for_200 = false;       // true: a final answer other than 200 (or the request's
                                        // body_status) is returned without reading its body
                                        // (its connection is closed)
  int max_redirects = 10;               // REQUIRES: >= 1
  // The headers that carry credentials (e.g. "Authorization", "Cookie"), matched without
  // regard to case: they follow a redirect only within the same site (see next_hop.h).
  // Empty: every header follows every redirect.
  std::vector<std::string> credential_headers;
  // Host names pinned to addresses, each "host:port:address" (libcurl's CURLOPT_RESOLVE
  // form). Empty in normal use; lets a caller reach a name without asking DNS.
  std::vector<std::string> resolve;
};

class CurlEngine;

class CurlClient {
 public:
  explicit CurlClient(CurlClientOptions options);
  // Fails the transfers still in flight (each still completes exactly once, with an
  // error), then joins the client's thread.
  ~CurlClient();

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Sends `request`, follows redirects as described above and returns the final answer,
  // with its whole body read (unless body_only_for_200 says otherwise), or the failure.
  // Pass a named request (std::move it) or a function's result, not a braced temporary
  // (`co_await Send({...})`): g++ 12 destroys aggregate temporaries of a co_await
  // expression twice.
  boost::asio::awaitable<Result<ClientAnswer>> Send(ClientRequest request);

 private:
  const ProxyRule& Proxy();

  const CurlClientOptions options_;
  std::unique_ptr<CurlEngine> engine_;
  std::once_flag proxy_once_;
  ProxyRule proxy_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_CURL_CLIENT_H_
