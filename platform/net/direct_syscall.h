// Socket calls made straight to the kernel, without glibc's cancellation-point wrappers.
//
// glibc's send, recv and recvmsg are thread cancellation points: around each system call
// they switch the thread to asynchronous cancellation and back, two atomic operations on the
// thread's state, on every read and write of every request. The service never cancels a
// thread, so the serving threads' own socket reads and writes go to the kernel directly.
// Each behaves as the glibc function of the same system call: it returns what the call
// returned, or -1 with errno set.
//
// Thread-safety: as the system calls.

#ifndef SCOPEGATE_PLATFORM_NET_DIRECT_SYSCALL_H_
#define SCOPEGATE_PLATFORM_NET_DIRECT_SYSCALL_H_

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace platform {

inline ssize_t DirectSend(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

inline ssize_t DirectRecv(int fd, void* data, std::size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr);
}

inline ssize_t DirectRecvmsg(int fd, msghdr* msg, int flags) {
  return ::syscall(SYS_recvmsg, fd, msg, flags);
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_NET_DIRECT_SYSCALL_H_
