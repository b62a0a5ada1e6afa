// DrainAwareBuffer: a socket read that tells the event loop when it left the
// socket empty, so that the socket's next read waits for the loop's report of
// new input instead of first trying a socket known to hold nothing.
//
// Asio starts every read with a speculative receive, which fails with EAGAIN
// whenever nothing has arrived yet: on a kept-alive connection, the read of
// the caller's next request (made the moment the answer is written) and the
// watch on the caller while the upstream works both pay that system call for
// nothing. Asio itself skips the attempt after a read that saw EOF, until the
// loop next reports input. A read given a DrainAwareBuffer reports the same
// when it knows the socket is empty, and the skip follows with no further
// change: input arriving afterwards is always reported (the socket is
// registered edge-triggered), and each report lets the next read try again.
//
// A short read alone does not prove the socket empty: the peer's FIN can sit
// behind the bytes it returned, and the loop, having reported both at once,
// would not report it again. So the read asks the kernel (TCP_INQ, enabled by
// ReportDrains on the socket) how much is left, a pending FIN counting as
// input, and says "empty" only when the answer is zero. A socket without
// TCP_INQ never reports a drain and its reads are ordinary ones.
//
// One case stays unseen: a reset that arrived together with the bytes read.
// The kernel keeps those bytes readable and counts nothing after them, so the
// reset is learned from the next write, or the next read once the loop
// reports anything else. Use these reads where that is harmless: a caller's
// socket, which is written after every request.
//
//   ReportDrains(socket);  // once, on the connected socket
//   socket.async_read_some(DrainAwareBuffer{buffer}, token);
//
// Bound to the reactor of Boost 1.81's Asio on Linux (the version this build
// requires); elsewhere every read is an ordinary one.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_DRAIN_AWARE_READ_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_DRAIN_AWARE_READ_H_

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

namespace platform {

// One buffer, as a buffer sequence of one element, read by a read that
// reports whether it left the socket empty.
struct DrainAwareBuffer {
  boost::asio::mutable_buffer buffer;

  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

// Asks the kernel to tell every read of `socket` how much input is left.
// Returns false where it cannot (the reads are then ordinary ones).
bool ReportDrains(boost::asio::ip::tcp::socket& socket);

// How one read of a connected stream socket went: the bytes it took (or the
// error, EOF included, in `ec`), and whether it left the socket empty. Returns
// false when nothing was there to read (EAGAIN), as Asio's own reads do.
bool ReadReportingDrain(int fd, boost::asio::mutable_buffer into, int flags,
                        boost::system::error_code& ec, std::size_t& n, bool& drained);

}  // namespace platform

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define SCOPEGATE_DRAIN_AWARE_READS 1
#else
#define SCOPEGATE_DRAIN_AWARE_READS 0
#endif

namespace platform {
// Whether a drain-aware read's report reaches the event loop here.
inline constexpr bool kDrainReportsReachTheLoop = SCOPEGATE_DRAIN_AWARE_READS != 0;
}  // namespace platform

#if SCOPEGATE_DRAIN_AWARE_READS
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// The operation's part that reads: Asio's own for one buffer, but for the
// report. The reactor calls do_perform for the read's speculative attempt
// (when the socket may have input) and then on every input event until the
// read is done. A result of done_and_exhausted makes the reactor skip the
// speculative attempt of the socket's later reads until it next reports
// input; Asio gives it for EOF, and this read for an emptied socket too.
template <>
class reactive_socket_recv_op_base<platform::DrainAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const platform::DrainAwareBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if ((o->state_ & socket_ops::stream_oriented) == 0) {
      return socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(),
                                            o->flags_, false, o->ec_, o->bytes_transferred_)
                 ? done
                 : not_done;
    }
    bool drained = false;
    if (!platform::ReadReportingDrain(o->socket_, o->buffer_, o->flags_, o->ec_,
                                      o->bytes_transferred_, drained)) {
      return not_done;
    }
    return drained ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_DRAIN_AWARE_READ_H_
