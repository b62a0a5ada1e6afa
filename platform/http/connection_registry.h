// ConnectionRegistry: the server-wide view of its open connections, used to
// close some of them when the server must: idle ones when it drains, the
// longest idle when descriptors run out, the slowest senders of header blocks
// when those hold too much memory together.
//
// Connections register when they open and unregister before their socket
// closes, under one lock; that lock is taken once per connection, never per
// request. Closing a connection from here shuts its socket down (the
// connection's own session then sees the end and releases everything on its
// thread); the registry never touches a connection's other state. The
// counters are atomics, readable from any thread. All members are safe to
// call from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_CONNECTION_REGISTRY_H_
#define SCOPEGATE_PLATFORM_HTTP_CONNECTION_REGISTRY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/http/server_connection.h"
#include "platform/metrics/counter.h"

namespace platform {

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(const ServerOptions& options) : options_(options) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  void Register(ServerConnection* c);
  void Unregister(ServerConnection* c);

  // Open connections.
  int64_t open() const { return open_.load(std::memory_order_relaxed); }
  // Requests between their complete header block and the end of their answer.
  // Moved by every request on its own thread's stripe (no cache line shared between threads).
  StripedGauge& in_flight_gauge() { return in_flight_; }
  int64_t in_flight() const { return in_flight_.Value(); }
  // Bytes held by header blocks not yet complete, across all connections.
  int64_t header_bytes() const { return header_bytes_.load(std::memory_order_relaxed); }

  // Once set, never cleared: connections finish their request and close, and
  // idle ones close at once.
  bool draining() const { return draining_.load(std::memory_order_seq_cst); }
  // Sets draining and closes every connection with nothing in progress: kept
  // alive between requests, or open without a byte of a request. Returns how
  // many it closed.
  size_t StartDraining();

  // Closes up to `count` of the connections that have waited longest with
  // nothing in progress, without a complete header block, or only dropping
  // input after their answer (a body nobody reads, a lingering close).
  // Returns how many it closed.
  size_t CloseLongestIdle(size_t count);

  // Accounts header bytes; past the budget, closes connections reading header
  // blocks, those that sent the fewest bytes per second first, until what they
  // hold brings the total back under it.
  void AddHeaderBytes(ServerConnection* c, size_t n);
  // Gives back everything `c` has accounted.
  void ReleaseHeaderBytes(ServerConnection* c);

  // Called (on the thread of the last connection to close) once the registry
  // is draining and no connection is left, and at once by a StartDraining
  // that finds none. Set before serving.
  void OnDrained(std::function<void()> f) { on_drained_ = std::move(f); }

 private:
  // REQUIRES: mu_ held.
  void Doom(ServerConnection* c);

  const ServerOptions& options_;
  std::mutex mu_;
  ServerConnection* head_ = nullptr;  // guarded by mu_
  std::atomic<int64_t> open_{0};
  StripedGauge in_flight_;
  std::atomic<int64_t> header_bytes_{0};
  // Header bytes of connections already shut down but not yet released.
  std::atomic<int64_t> doomed_header_bytes_{0};
  // Read by every request: on a cache line of its own, which the counters written beside it
  // do not move.
  alignas(kCacheLine) std::atomic<bool> draining_{false};
  std::function<void()> on_drained_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_CONNECTION_REGISTRY_H_
