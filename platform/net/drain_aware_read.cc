#include "platform/net/drain_aware_read.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

#include "platform/net/direct_syscall.h"

namespace platform {

bool ReportDrains(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

bool ReadReportingDrain(int fd, boost::asio::mutable_buffer into, int flags,
                        boost::system::error_code& ec, std::size_t& n, bool& drained) {
  drained = false;
  iovec iov{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = DirectRecvmsg(fd, &msg, flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec.assign(errno, boost::asio::error::get_system_category());
      n = 0;
      return true;
    }
    n = static_cast<std::size_t>(got);
    if (got == 0 && into.size() != 0) {
      ec = boost::asio::error::eof;
      drained = true;  // as Asio's own reads say after EOF
      return true;
    }
    ec = {};
    // What is left after this read, a pending FIN counted as one byte; absent
    // (TCP_INQ not enabled), the socket is not known to be empty.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 1;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        drained = left == 0;
      }
    }
    return true;
  }
}

}  // namespace platform
