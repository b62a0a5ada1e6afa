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
// Bound to the reactor of Boost 1.81's Asio on Linux (one_buffer_read_op.h);
// elsewhere every read is an ordinary one.

#ifndef SCOPEGATE_PLATFORM_NET_DRAIN_AWARE_READ_H_
#define SCOPEGATE_PLATFORM_NET_DRAIN_AWARE_READ_H_

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/one_buffer_read_op.h"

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

// Whether a drain-aware read's report reaches the event loop here.
inline constexpr bool kDrainReportsReachTheLoop = SCOPEGATE_OWN_READ_OPS != 0;
}  // namespace platform

#if SCOPEGATE_OWN_READ_OPS
namespace platform::internal {

// One attempt of a drain-aware read: done_and_exhausted when it left the socket
// empty, as Asio's own reads say after EOF.
struct DrainAwareAttempt {
  explicit DrainAwareAttempt(const DrainAwareBuffer&) {}

  boost::asio::detail::reactor_op::status operator()(const ReadArgs& a,
                                                     boost::system::error_code& ec,
                                                     std::size_t& n) const {
    using boost::asio::detail::reactor_op;
    namespace socket_ops = boost::asio::detail::socket_ops;
    if ((a.state & socket_ops::stream_oriented) == 0) {
      return socket_ops::non_blocking_recv1(a.socket, a.buffer.data(), a.buffer.size(), a.flags,
                                            false, ec, n)
                 ? reactor_op::done
                 : reactor_op::not_done;
    }
    bool drained = false;
    if (!ReadReportingDrain(a.socket, a.buffer, a.flags, ec, n, drained)) {
      return reactor_op::not_done;
    }
    return drained ? reactor_op::done_and_exhausted : reactor_op::done;
  }
};

}  // namespace platform::internal

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<platform::DrainAwareBuffer>
    : public platform::internal::OneBufferReadOp<platform::DrainAwareBuffer,
                                                 platform::internal::DrainAwareAttempt> {
 public:
  using OneBufferReadOp::OneBufferReadOp;
};

}  // namespace boost::asio::detail
#endif

#endif  // SCOPEGATE_PLATFORM_NET_DRAIN_AWARE_READ_H_
