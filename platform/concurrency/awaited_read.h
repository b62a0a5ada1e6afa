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
// Bound to the reactor of Boost 1.81's Asio on Linux (the version this build
// requires): elsewhere every read is an ordinary one.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_AWAITED_READ_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_AWAITED_READ_H_

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/version.hpp>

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

}  // namespace platform

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define SCOPEGATE_AWAITED_READS 1
#else
#define SCOPEGATE_AWAITED_READS 0
#endif

namespace platform {
// Whether an awaited read skips its first attempt here (or is an ordinary one).
inline constexpr bool kAwaitedReadsSkipTheAttempt = SCOPEGATE_AWAITED_READS != 0;
}  // namespace platform

#if SCOPEGATE_AWAITED_READS
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// The operation's part that reads: Asio's own for one buffer, but for the
// awaited first attempt. The reactor calls do_perform once as the read starts
// (its speculative attempt; the read is queued when that is not done), then on
// every input event until the read is done. A reactor stops trying a socket
// speculatively only after it reported EOF, which no awaited socket is read
// after.
template <>
class reactive_socket_recv_op_base<platform::AwaitedBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const platform::AwaitedBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer),
        flags_(flags),
        skip_attempt_(buffers.await) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if (o->skip_attempt_) {
      o->skip_attempt_ = false;
      return not_done;
    }
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_,
                                        stream, o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    return stream && o->bytes_transferred_ == 0 ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
  bool skip_attempt_;
};

}  // namespace boost::asio::detail
#endif

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_AWAITED_READ_H_
