// PooledConnection: a connection of the pooled client to one upstream address, and
// everything an exchange on it reuses. Internal to platform/client (pooled_client.cc,
// pooled_hop.cc, exchange.cc).
//
// Counted in `open` (the client's) from construction to destruction. Used by one coroutine
// at a time: the exchange that holds it, or the pool while it is idle.

#ifndef SCOPEGATE_PLATFORM_CLIENT_POOLED_CONNECTION_H_
#define SCOPEGATE_PLATFORM_CLIENT_POOLED_CONNECTION_H_

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/client/answer_parser.h"

namespace platform {

constexpr std::size_t kPooledRawSize = 64 * 1024;       // one read of the upstream's answer
constexpr std::size_t kPooledInflatedSize = 64 * 1024;  // one inflated piece

// The completion token of an exchange's operations: cancelled through `cancel`, completing
// with the error code as a value.
inline auto Cancellable(boost::asio::cancellation_slot cancel) {
  return boost::asio::bind_cancellation_slot(cancel,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline bool Cancelled(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}

// How much one read of the answer asks for: what the buffer has room for, at least 512
// bytes and at most a raw piece.
inline std::size_t ReadSize(const boost::beast::flat_buffer& b) {
  return std::clamp<std::size_t>(b.capacity() - b.size(), 512, kPooledRawSize);
}

// The time for telling how long a connection sat idle: the monotonic clock as the kernel last
// ticked it (a few milliseconds coarse), cheaper to read than steady_clock.
inline std::chrono::steady_clock::time_point IdleClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct PooledConnection {
  PooledConnection(const boost::asio::any_io_executor& ex, std::atomic<long>* open)
      : socket(ex), open_count(open) {
    open_count->fetch_add(1, std::memory_order_relaxed);
  }
  ~PooledConnection() {
    if (inflating) inflateEnd(&z);
    open_count->fetch_sub(1, std::memory_order_relaxed);
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  boost::asio::ip::tcp::socket socket;
  std::string key;  // "host:port" connected to
  // What has come of the answer and is not yet used. Its first `handed` bytes are the head
  // or the piece of the body last handed out (or given to the inflater), and stay until the
  // next step of reading: the parser's views and the piece point into them.
  boost::beast::flat_buffer buffer;
  std::size_t handed = 0;
  AnswerParser parser;
  std::string content_type;  // the answer's, kept past the reads that reuse `buffer`
  std::string request;
  std::unique_ptr<char[]> inflated;  // kPooledInflatedSize, made on the first gzip answer
  z_stream z{};
  bool inflating = false;                            // z is initialised
  std::chrono::steady_clock::time_point idle_since;  // when it was last given back (IdleClockNow)
  std::atomic<long>* const open_count;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_POOLED_CONNECTION_H_
