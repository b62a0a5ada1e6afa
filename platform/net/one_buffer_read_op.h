// OneBufferReadOp: the part of Asio's socket read operation that reads, for a
// buffer sequence type of ours holding one buffer, with what one attempt does
// left to that type's `Attempt`. AwaitedBuffer and DrainAwareBuffer specialize
// Asio's reactive_socket_recv_op_base with it.
//
// The reactor calls the operation's perform function for the read's
// speculative attempt (when the socket may have input) and then on every input
// event until the read is done. A result of done_and_exhausted makes it skip
// the speculative attempt of the socket's later reads until it next reports
// input; Asio's own reads give it after EOF.
//
// Bound to the reactor of Boost 1.81's Asio on Linux (the version this build
// requires): elsewhere SCOPEGATE_OWN_READ_OPS is 0 and the buffer types are
// read by Asio's own operation.

#ifndef SCOPEGATE_PLATFORM_NET_ONE_BUFFER_READ_OP_H_
#define SCOPEGATE_PLATFORM_NET_ONE_BUFFER_READ_OP_H_

#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define SCOPEGATE_OWN_READ_OPS 1
#else
#define SCOPEGATE_OWN_READ_OPS 0
#endif

#if SCOPEGATE_OWN_READ_OPS
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace platform::internal {

// What one attempt reads with.
struct ReadArgs {
  boost::asio::detail::socket_type socket;
  boost::asio::detail::socket_ops::state_type state;
  boost::asio::mutable_buffer buffer;
  boost::asio::socket_base::message_flags flags;
};

// `Attempt` is made from the Buffers the read was started with and called as
// `status attempt(const ReadArgs&, error_code& ec, std::size_t& n)` for each
// attempt, returning not_done when nothing could be read yet.
template <typename Buffers, typename Attempt>
class OneBufferReadOp : public boost::asio::detail::reactor_op {
 public:
  OneBufferReadOp(const boost::system::error_code& success_ec,
                  boost::asio::detail::socket_type socket,
                  boost::asio::detail::socket_ops::state_type state, const Buffers& buffers,
                  boost::asio::socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &OneBufferReadOp::Perform, complete_func),
        args_{socket, state, buffers.buffer, flags},
        attempt_(buffers) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<OneBufferReadOp*>(base);
    return o->attempt_(o->args_, o->ec_, o->bytes_transferred_);
  }

  const ReadArgs args_;
  Attempt attempt_;
};

}  // namespace platform::internal
#endif

#endif  // SCOPEGATE_PLATFORM_NET_ONE_BUFFER_READ_OP_H_
