// WriteNow: the part of a write that a non-blocking socket takes at once.
//
// A short message (a request to the upstream, a whole answer to the caller)
// usually fits in the socket's send buffer. Written in the caller's own step it
// needs no asynchronous operation and no trip through the scheduler; only what
// the socket does not take is left for an asynchronous write.
//
// Use on the thread that owns the socket, with no other write of it pending.

#ifndef SCOPEGATE_PLATFORM_NET_WRITE_NOW_H_
#define SCOPEGATE_PLATFORM_NET_WRITE_NOW_H_

#include <cerrno>
#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/direct_syscall.h"

namespace platform {

// Writes as much of `buffers` as the socket takes without waiting and returns
// how many bytes that was: 0 with *ec clear when the socket is full or not in
// non-blocking mode (then everything is left for an asynchronous write), 0 with
// *ec set when the connection failed.
template <typename ConstBufferSequence>
std::size_t WriteNow(boost::asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                     boost::system::error_code* ec) {
  *ec = {};
  if (!socket.non_blocking()) return 0;
  const std::size_t n = socket.write_some(buffers, *ec);
  if (*ec == boost::asio::error::would_block || *ec == boost::asio::error::try_again) {
    *ec = {};
    return 0;
  }
  return *ec ? 0 : n;
}

// WriteNow of one buffer, the common case, as one send() straight to the kernel
// (direct_syscall.h) with the flags Asio would give it.
inline std::size_t WriteNow(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer buffer,
                            boost::system::error_code* ec) {
  *ec = {};
  if (!socket.non_blocking() || buffer.size() == 0) return 0;
  for (;;) {
    const ssize_t n =
        DirectSend(socket.native_handle(), buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec->assign(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
}

inline std::size_t WriteNow(boost::asio::ip::tcp::socket& socket,
                            boost::asio::mutable_buffer buffer, boost::system::error_code* ec) {
  return WriteNow(socket, boost::asio::const_buffer(buffer), ec);
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_NET_WRITE_NOW_H_
