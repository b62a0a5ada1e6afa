// PooledClient, the forwarding client: it sends HTTP/1.1 requests to a plain-http upstream
// (Prometheus) over connections pooled by the client, and hands the answer's body back piece by
// piece as it arrives.
//
// The hot path of the service: an exchange runs on the coroutine that awaits it, on that
// coroutine's executor; nothing is handed to another thread. Idle connections are kept in
// shards, one per server thread (a thread takes from and gives back to its own shard), up to
// `max_idle_connections` for the whole client, so a steady load reuses connections instead of
// opening new ones: a connection given back while more than that many are open (in use or
// idle) is closed. A thread whose own shard is empty takes another's idle connection and moves
// its socket to the taking coroutine's io_context first, so that its completions come to the
// taker (each server thread runs an io_context of its own). A pooled connection keeps its read
// buffer, request text, gzip inflater and the memory of its answers' header fields between
// exchanges, so a reused connection allocates nothing of its own per request. Idle
// connections have no idle time-out; one closed by the upstream meanwhile is noticed on reuse
// and the request is sent again once on a new connection, as long as nothing of an answer
// arrived.
//
// What every exchange gets: HTTP/1.1; `Host`, `User-Agent: scopegate`, `Accept-Encoding: gzip`
// (a gzip answer is inflated on the way, so the body handed back is always the plain one), for
// a method other than GET and HEAD `Content-Length: 0`; no body, no cookie store. A connection
// is made within `connect_timeout` (name resolution included), with TCP keep-alive probes after
// `tcp_keepalive` of silence and at that interval. No other time limit: a slow upstream holds
// the exchange until it answers or is cancelled.
//
// Proxies: with `proxy_from_environment`, the ProxyRule of the environment as it is at the
// first exchange chooses a proxy per destination; a plain-http proxy is spoken to directly
// (absolute-form request target, `Host` of the destination).
//
// Redirects are followed here: 301, 302 and 303 with GET, 307 and 308 with the same method, to
// `Location` resolved against the current URL, at most `max_redirects - 1` of them (the
// `max_redirects`-th fails the exchange with `<Method> "<next URL>": stopped after N
// redirects`); a redirect without `Location` is the final answer. The body of a followed
// redirect is read and dropped when short (2 KiB), else its connection is closed. A hop to an
// https URL, which this client does not speak, is handed to `fallback` (the libcurl client,
// with its TLS, its own redirect rules and the same proxy rule); its whole body is then read
// before it is handed back.
//
// Failures are values: nothing throws. A failure before the answer reads
// `<Method> "<url>": <reason>`, Method with only its first letter capitalised, of kind
// kConnect when no connection could be made (`dial tcp <host:port>: ...`, the connect time
// limit included), kReset when the connection was closed or broken before the answer's head
// (`EOF`, `write: broken pipe`), kCancelled, kLimit for a redirect too many and kInvalid for
// a URL or Location that cannot be read. A failure while the body is read is the Exchange's
// (exchange.h).
//
// Cancellation: Open, Exchange::Read and Exchange::ReadAll support terminal cancellation:
// the operation completes at once with `<Method> "<url>": context canceled` and the
// connection it used is closed, never pooled. It comes through `cancel` when that slot is
// connected (the caller keeps its signal, and emits it on the awaiting coroutine's executor),
// else through the awaiting coroutine's own cancellation state (as emitted by
// `co_await (op || other)`). A cancellation emitted while no operation of the exchange waits
// (between two of its reads) is not remembered: the next read waits as usual.
//
// Lifetime and thread-safety: Open may be called from any number of threads at once. An
// Exchange belongs to the coroutine that opened it. The client must outlive its Exchanges,
// and be destroyed before the io_context that its callers ran on (pooled sockets belong to it).

#ifndef SCOPEGATE_PLATFORM_CLIENT_POOLED_CLIENT_H_
#define SCOPEGATE_PLATFORM_CLIENT_POOLED_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/client/curl_client.h"
#include "platform/client/exchange.h"
#include "platform/client/proxy.h"
#include "platform/result/result.h"

namespace platform {

struct PooledClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds tcp_keepalive{30};  // 0 = off
  long max_idle_connections = 256;         // idle connections kept, all threads together
  bool proxy_from_environment = false;
  int max_redirects = 10;  // REQUIRES: >= 1
};

class PooledClient {
 public:
  // `fallback` takes the hops this client does not speak (https); it may be null, and these
  // hops then fail. It must outlive the client.
  PooledClient(PooledClientOptions options, CurlClient* fallback);
  ~PooledClient();

  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  // Sends `method` ("GET", "POST", "HEAD") to `url` (an absolute http URL), follows redirects
  // and completes once the final answer's head has arrived; its body is then read through the
  // Exchange. An answer of any status is a success. `url` must outlive the Exchange.
  boost::asio::awaitable<Result<Exchange>> Open(std::string_view method, std::string_view url,
                                                boost::asio::cancellation_slot cancel = {});

  // Upstream connections opened so far, and idle ones now pooled (for figures and tests).
  std::uint64_t connections_opened() const { return opened_.load(std::memory_order_relaxed); }
  long idle_connections() const;

 private:
  friend class Exchange;
  struct Shard;
  struct Hop;

  const ProxyRule& Proxy();
  Shard& MyShard();
  // An idle connection to `host`:`port`, moved to `ex`'s context; null when none is pooled.
  std::unique_ptr<PooledConnection> TakeIdle(std::string_view host, std::string_view port,
                                             const boost::asio::any_io_executor& ex);
  void GiveBack(std::unique_ptr<PooledConnection> conn);
  static bool MoveToContext(PooledConnection& c, const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<bool> Connect(PooledConnection& conn, const Hop& hop,
                                       boost::asio::cancellation_slot cancel, Failure* error);
  boost::asio::awaitable<bool> SendHop(Exchange& ex, const Hop& hop,
                                       boost::asio::cancellation_slot cancel, Failure* error);
  boost::asio::awaitable<Result<Exchange>> Follow(Exchange ex, std::string_view method,
                                                  std::string_view url,
                                                  boost::asio::cancellation_slot cancel);
  boost::asio::awaitable<Result<Exchange>> Fallback(Exchange ex, std::string_view method,
                                                    std::string_view url,
                                                    boost::asio::cancellation_slot cancel);
  static void WriteRequest(const Hop& hop, std::string* req);
  static bool TakeHead(Exchange& ex, std::string_view method, Failure* error);
  static bool IsRedirect(const Exchange& ex);
  static Failure Failed(const Exchange& ex, std::string_view at, const Failure& reason);

  const PooledClientOptions options_;
  CurlClient* const fallback_;
  std::once_flag proxy_once_;
  ProxyRule proxy_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<long> open_{0};  // connections open now, in use or idle
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_POOLED_CLIENT_H_
