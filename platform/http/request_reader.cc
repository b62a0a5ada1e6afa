#include "platform/http/request_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/connection_registry.h"
#include "platform/http/request_framing.h"
#include "platform/net/drain_aware_read.h"

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadSize = 64 * 1024;
// The buffer a connection keeps between requests, and the first read of a
// request.
constexpr size_t kIdleBufferSize = 512;

std::string_view Buffered(const ServerConnection& c) {
  return {static_cast<const char*>(c.buffer().data().data()), c.buffer().size()};
}

// One read into the connection's buffer; returns how much arrived. EOF is an
// error like any other here.
asio::awaitable<std::pair<error_code, size_t>> ReadMore(ServerConnection& c, size_t max) {
  auto [ec, n] =
      co_await c.socket().async_read_some(DrainAwareBuffer{c.buffer().prepare(max)}, kTuple);
  c.buffer().commit(n);
  co_return std::pair{ec, n};
}

}  // namespace

HeaderBlockScanner::State HeaderBlockScanner::Scan(std::string_view input) {
  while (pos_ < input.size()) {
    if (!first_line_ && pos_ == line_start_) {
      // A field line's first byte.
      if (refuse_folding_ && (input[pos_] == ' ' || input[pos_] == '\t')) return State::kFolded;
      if ((input[pos_] | 0x20) == 't') may_have_transfer_encoding_ = true;
    }
    const void* nl = std::memchr(input.data() + pos_, '\n', input.size() - pos_);
    if (nl == nullptr) {
      pos_ = input.size();
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - input.data()) + 1;
    const size_t length = end - line_start_;
    if (!first_line_ && length > kMaxFieldLine) return State::kLineTooLong;
    if (!first_line_ && (length == 1 || (length == 2 && input[line_start_] == '\r'))) {
      block_size_ = end;
      return end > limit_ ? State::kTooLarge : State::kComplete;
    }
    first_line_ = false;
    line_start_ = pos_ = end;
  }
  if (!first_line_ && input.size() - line_start_ > kMaxFieldLine) return State::kLineTooLong;
  // Still no end: the block will be longer than what has arrived.
  if (input.size() >= limit_) return State::kTooLarge;
  return State::kNeedMore;
}

asio::awaitable<error_code> ReadHeader(ServerConnection& c, RequestParser& parser, bool kept_alive,
                                       std::optional<Clock::time_point> now_read) {
  HeaderBlockScanner scanner(c.options().header_block_limit, /*refuse_folding=*/true);
  bool started = false;  // the block's first byte is here: its time limit runs
  // The caller's time holds until this step first waits.
  auto now_or_read = [&now_read] {
    const Clock::time_point now = now_read ? *now_read : Clock::now();
    now_read.reset();
    return now;
  };
  auto start = [&] {
    started = true;
    const Clock::time_point now = now_or_read();
    c.EnterPhase(ServerConnection::Phase::kHeader, now);
    c.SetTimeLimit(c.options().header_timeout, now);
  };
  if (c.buffer().size() != 0) {
    start();
  } else if (kept_alive) {
    const Clock::time_point now = now_or_read();
    c.EnterPhase(ServerConnection::Phase::kIdle, now);
    // Draining closes idle connections; one that turns idle just after that
    // sweep sees the flag here (the phase is published first).
    if (c.registry().draining()) co_return http::error::end_of_stream;
    c.SetTimeLimit(c.options().idle_timeout, now);
  } else {
    c.SetTimeLimit(c.options().header_timeout);  // from the connection's opening
    started = true;
  }
  for (;;) {
    switch (scanner.Scan(Buffered(c))) {
      case HeaderBlockScanner::State::kNeedMore:
        break;
      case HeaderBlockScanner::State::kTooLarge:
      case HeaderBlockScanner::State::kLineTooLong:
        co_return http::error::header_limit;
      case HeaderBlockScanner::State::kFolded:
        co_return http::error::bad_obs_fold;
      case HeaderBlockScanner::State::kComplete: {
        c.ClearDeadline();
        c.HeaderDone();
        const std::string_view block = Buffered(c).substr(0, scanner.block_size());
        error_code ec;
        switch (scanner.may_have_transfer_encoding() ? FramingOf(block) : RequestFraming::kAsSent) {
          case RequestFraming::kRefused:
            co_return http::error::bad_transfer_encoding;
          case RequestFraming::kChunkedOverLength: {
            // The parser would refuse both framings together: it is shown the
            // chunked one only, and nothing is read behind this request.
            c.SetCloseAfter();
            const std::string chunked_only = WithoutContentLength(block);
            const size_t used = parser.put(asio::buffer(chunked_only), ec);
            if (!ec && used != chunked_only.size()) ec = http::error::bad_line_ending;
            c.buffer().consume(block.size());
            break;
          }
          case RequestFraming::kAsSent:
          case RequestFraming::kChunked:
            c.buffer().consume(parser.put(asio::buffer(block), ec));
            break;
        }
        if (ec) co_return ec;
        if (!parser.is_header_done()) co_return http::error::bad_line_ending;
        co_return error_code{};
      }
    }
    // A connection waiting for its next request holds a small buffer only,
    // which its next request is read into as it arrives: most requests fit,
    // a longer one is read on in larger steps. (Waiting for input first and
    // reading after would cost a system call per request: a wait re-arms the
    // socket in epoll.)
    size_t want = kReadSize;
    if (c.buffer().size() == 0) {
      if (c.buffer().capacity() > kIdleBufferSize) c.buffer().shrink_to_fit();
      want = kIdleBufferSize;
    }
    // Never read past what the block may still take: the limit bounds the
    // buffer, not only the block.
    const size_t room = c.options().header_block_limit + 1 - c.buffer().size();
    want = std::min(want, room);
    if (c.buffer().size() != 0) {
      if (!started) start();
      // What the block holds is the buffer's whole allocation, counted
      // before the buffer grows (as flat_buffer grows: at least doubling),
      // so that the budget closes connections before the memory is taken.
      const size_t size = c.buffer().size();
      const size_t held = std::max(c.buffer().capacity(), size + want > c.buffer().capacity()
                                                              ? std::max(2 * size, size + want)
                                                              : size_t{0});
      const size_t accounted = c.header_bytes();
      if (held > accounted) c.AddHeaderBytes(held - accounted);
      // Closed by the budget (here or by another connection): stop now rather
      // than wait for the shut-down socket to say so.
      if (c.doomed()) co_return asio::error::connection_aborted;
    }
    // Read here rather than through ReadMore: one coroutine fewer on every request. A read
    // that empties the socket lets the next one (the watch, or this one for the next request)
    // wait for the loop's report instead of trying the socket first.
    now_read.reset();
    auto [ec, n] =
        co_await c.socket().async_read_some(DrainAwareBuffer{c.buffer().prepare(want)}, kTuple);
    c.buffer().commit(n);
    if (ec == asio::error::eof) {
      co_return c.buffer().size() == 0 ? error_code(http::error::end_of_stream)
                                       : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

namespace {

// Feeds the parser from the connection until the body is done. The parser's
// body limit is the bound.
asio::awaitable<error_code> FeedBody(ServerConnection& c, RequestParser& parser) {
  parser.eager(true);
  for (;;) {
    if (parser.is_done()) co_return error_code{};
    if (c.buffer().size() != 0) {
      // The parser keeps a chunk header or the trailer unparsed until it is
      // complete; the window it sees bounds that, and keeps each trailer field
      // within what Beast can store.
      const size_t window = std::min(c.buffer().size(), kMaxFieldLine);
      error_code ec;
      const size_t used = parser.put(asio::buffer(c.buffer().data().data(), window), ec);
      c.buffer().consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_done()) co_return error_code{};
      if (used == 0 && window == kMaxFieldLine) co_return http::error::bad_chunk;
      if (used > 0 && c.buffer().size() != 0) continue;
    }
    c.SetTimeLimit(c.options().body_read_timeout);
    auto [ec, n] = co_await ReadMore(c, kReadSize);
    c.ClearDeadline();
    if (ec == asio::error::eof) {
      c.SetPeerClosed();
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

}  // namespace

asio::awaitable<error_code> ReadRequestBody(ServerConnection& c, RequestParser& parser) {
  co_return co_await FeedBody(c, parser);
}

asio::awaitable<error_code> DiscardRequestBody(ServerConnection& c, RequestParser& parser,
                                               uint64_t limit) {
  if (parser.is_done()) co_return error_code{};
  if (auto remaining = parser.content_length_remaining(); remaining && *remaining > limit) {
    co_return http::error::body_limit;
  }
  // The body read so far (none) plus `limit`: what is dropped is bounded.
  parser.body_limit(limit);
  const error_code ec = co_await FeedBody(c, parser);
  parser.get().body().clear();
  parser.get().body().shrink_to_fit();
  co_return ec;
}

}  // namespace platform
