// AwaitedBuffer: a socket read that may wait for the event loop to report
// input instead of trying the socket first.
//
// Asio starts every read with a speculative receive. When nothing can have
// arrived yet (the answer to a request written a moment ago) that receive
// fails with EAGAIN: a system call spent for nothing on every exchange. A read
// given an AwaitedBuffer with `await` set skips that attempt and is queued at
// once. The socket's edge-triggered registration reports input that arrives
// after the event loop last looked, and the read is made then.
//
// The cost of the saving: input (or the peer's close) that arrived before the
// read started, and that the event loop has already reported while no read
// was waiting, is not reported again; an awaited read then waits for whatever
// comes next. Await only input that comes after something this thread does
// next, before the loop looks again (the answer to a request it has just
// written), or where learning of such input later is harmless. With `await`
// unset the read is an ordinary one.
//
// Reads of a socket take an AwaitedBuffer as their buffer sequence:
//
//   socket.async_read_some(AwaitedBuffer{buffer, /*await=*/true}, token);
//
// AwaitFirstRead adapts a socket for a reader that makes the reads itself (a
// Beast parser): its first read is awaited, later ones are ordinary.
//
// Bound to the reactor of Boost 1.81's Asio on Linux (one_buffer_read_op.h):
// elsewhere every read is an ordinary one.

#ifndef SCOPEGATE_PLATFORM_NET_AWAITED_READ_H_
#define SCOPEGATE_PLATFORM_NET_AWAITED_READ_H_

#include <cerrno>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/direct_syscall.h"
#include "platform/net/one_buffer_read_op.h"

namespace platform {

// One buffer, as a buffer sequence of one element, and whether its read
// waits for the event loop before it first tries the socket.
struct AwaitedBuffer {
  boost::asio::mutable_buffer buffer;
  bool await = true;

  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

// A socket, for one reader, whose first read is awaited when `await` is set.
// Refers to the socket, which must outlive it; reads into one buffer at a time
// (the first of a sequence).
class AwaitFirstRead {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  AwaitFirstRead(boost::asio::ip::tcp::socket& socket, bool await)
      : socket_(socket), first_(await) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const AwaitedBuffer b{*boost::asio::buffer_sequence_begin(buffers), first_};
    first_ = false;
    return socket_.async_read_some(b, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  bool first_;
};

// Whether an awaited read skips its first attempt here (or is an ordinary one).
inline constexpr bool kAwaitedReadsSkipTheAttempt = SCOPEGATE_OWN_READ_OPS != 0;
}  // namespace platform

#if SCOPEGATE_OWN_READ_OPS
namespace platform::internal {

// One attempt of an awaited read: Asio's own for one buffer, but for the
// awaited first attempt, which is not made. A reactor stops trying a socket
// speculatively only after it reported EOF, which no awaited socket is read
// after, so the first attempt is always the read's speculative one.
class AwaitedAttempt {
 public:
  explicit AwaitedAttempt(const AwaitedBuffer& b) : skip_(b.await) {}

  boost::asio::detail::reactor_op::status operator()(const ReadArgs& a,
                                                     boost::system::error_code& ec,
                                                     std::size_t& n) {
    using boost::asio::detail::reactor_op;
    namespace socket_ops = boost::asio::detail::socket_ops;
    if (skip_) {
      skip_ = false;
      return reactor_op::not_done;
    }
    const bool stream = (a.state & socket_ops::stream_oriented) != 0;
    // Asio's own attempt (socket_ops::non_blocking_recv1), with the receive made straight to
    // the kernel (direct_syscall.h).
    for (;;) {
      const ssize_t got = DirectRecv(a.socket, a.buffer.data(), a.buffer.size(), a.flags);
      if (got > 0 || (got == 0 && !stream)) {
        ec = {};
        n = static_cast<std::size_t>(got);
      } else if (got == 0) {
        ec = boost::asio::error::eof;
        n = 0;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return reactor_op::not_done;
      } else {
        ec.assign(errno, boost::asio::error::get_system_category());
        n = 0;
      }
      return stream && n == 0 ? reactor_op::done_and_exhausted : reactor_op::done;
    }
  }

 private:
  bool skip_;
};

}  // namespace platform::internal

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<platform::AwaitedBuffer>
    : public platform::internal::OneBufferReadOp<platform::AwaitedBuffer,
                                                 platform::internal::AwaitedAttempt> {
 public:
  using OneBufferReadOp::OneBufferReadOp;
};

}  // namespace boost::asio::detail
#endif

#endif  // SCOPEGATE_PLATFORM_NET_AWAITED_READ_H_
