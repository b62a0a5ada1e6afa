// Accepting connections: the loop that takes connections off a listening
// socket and hands each, on the executor its home hook names, to the session
// that serves it.
//
// Failures that pass (out of descriptors or memory for a moment, a connection
// that died before it was accepted) are waited out with a back-off of 5 ms
// doubling up to 1 s; the loop goes on after them. Out of descriptors, it
// first asks its reclaim hook to make room. Any other failure ends it.
// The loop runs on the acceptor's executor; the acceptor is used by it alone
// until it returns.

#ifndef SCOPEGATE_PLATFORM_HTTP_ACCEPT_LOOP_H_
#define SCOPEGATE_PLATFORM_HTTP_ACCEPT_LOOP_H_

#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/result/result.h"

namespace platform {

struct AcceptHooks {
  // Takes a freshly accepted connection; its socket's executor is the one
  // `home` gave for it. Must not block.
  std::function<void(boost::asio::ip::tcp::socket)> serve;
  // The executor the next connection will live on (called once per accepted
  // connection, on the loop's executor). Unset: the acceptor's own.
  std::function<boost::asio::any_io_executor()> home;
  // Called when accepting failed for want of descriptors (EMFILE, ENFILE),
  // before the back-off; returns true when it is freeing some, in which case
  // the loop tries again after a short pause (5 ms) without backing off
  // further. May be unset.
  std::function<bool()> reclaim;
};

// Accepts until the acceptor is closed (then succeeds) or accepting fails for
// good: the error's text is "accept tcp <listen_text>: <reason>".
boost::asio::awaitable<Result<void>> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::string_view listen_text, AcceptHooks hooks);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_ACCEPT_LOOP_H_
