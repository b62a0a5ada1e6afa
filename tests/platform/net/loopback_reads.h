// LoopbackReads: a test fixture for reads of a socket on a test-driven event
// loop. `near_` is read on the loop, `far_` is written with blocking calls; the
// test turns the loop itself, so it decides when the loop looks at the socket.

#ifndef SCOPEGATE_TESTS_PLATFORM_NET_LOOPBACK_READS_H_
#define SCOPEGATE_TESTS_PLATFORM_NET_LOOPBACK_READS_H_

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace platform::testing {

class LoopbackReads : public ::testing::Test {
 protected:
  using tcp = boost::asio::ip::tcp;

  void SetUp() override { Connect(); }

  // A connected pair on loopback, in place of any before.
  void Connect() {
    near_ = tcp::socket(ctx_);
    far_ = tcp::socket(ctx_);
    tcp::acceptor acceptor(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    far_.connect(acceptor.local_endpoint());
    acceptor.accept(near_);
    near_.non_blocking(true);
  }

  void Send(std::string_view text) { boost::asio::write(far_, boost::asio::buffer(text)); }

  // Until the near side shows `events` (or a second has passed), without
  // taking the event loop's report of them.
  void WaitFor(short events) {
    pollfd p{near_.native_handle(), events, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_EQ(p.revents & events, events);
  }

  // Lets the event loop look at its sockets and run what is ready, without
  // waiting for more.
  void Turn() {
    ctx_.restart();
    ctx_.poll();
  }

  // Runs the loop until the read has completed, for at most five seconds.
  void TurnUntilRead() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!result_ && std::chrono::steady_clock::now() < limit) {
      Turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  struct Result {
    boost::system::error_code ec;
    size_t n = 0;
  };
  // Starts one read of `stream` into `buffers` (within buf_); the result lands in `result_`.
  template <typename Stream, typename Buffers>
  void StartRead(Stream& stream, const Buffers& buffers) {
    result_.reset();
    stream.async_read_some(buffers, [this](boost::system::error_code ec, size_t n) {
      result_ = Result{ec, n};
    });
  }
  std::string Got() const { return std::string(buf_, result_ ? result_->n : 0); }

  boost::asio::io_context ctx_;
  // Keeps the loop looking at its sockets when nothing waits on them.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_ =
      boost::asio::make_work_guard(ctx_);
  tcp::socket near_{ctx_};
  tcp::socket far_{ctx_};
  char buf_[64];
  std::optional<Result> result_;
};

}  // namespace platform::testing

#endif  // SCOPEGATE_TESTS_PLATFORM_NET_LOOPBACK_READS_H_
