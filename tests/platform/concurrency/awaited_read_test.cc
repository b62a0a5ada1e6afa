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

#include "platform/concurrency/awaited_read.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A connected pair on loopback: `near` is read on the test's event loop, `far`
// is written with blocking calls.
class AwaitedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
    far_.connect(acceptor.local_endpoint());
    acceptor.accept(near_);
    near_.non_blocking(true);
  }

  void Send(std::string_view text) { asio::write(far_, asio::buffer(text)); }

  // Until the near side has input waiting (or a second has passed), without
  // taking the event loop's report of it.
  void WaitForInput() {
    pollfd p{near_.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
  }

  // Lets the event loop look at its sockets and run what is ready, without
  // waiting for more.
  void Turn() {
    ctx_.restart();
    ctx_.poll();
  }

  // Sends `text` and lets the loop report it while no read waits.
  void SendReported(std::string_view text) {
    Send(text);
    WaitForInput();
    Turn();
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
    error_code ec;
    size_t n = 0;
  };
  // Starts one read of `stream`; the result lands in `result_`.
  template <typename Stream, typename Buffers>
  void StartRead(Stream& stream, const Buffers& buffers) {
    result_.reset();
    stream.async_read_some(buffers, [this](error_code ec, size_t n) { result_ = Result{ec, n}; });
  }
  // One read of the socket into `buf_`, awaited or not.
  void StartRead(bool await) { StartRead(near_, AwaitedBuffer{asio::buffer(buf_), await}); }
  std::string Got() const { return std::string(buf_, result_ ? result_->n : 0); }

  asio::io_context ctx_;
  // Keeps the loop looking at its sockets when nothing waits on them.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(ctx_);
  tcp::socket near_{ctx_};
  tcp::socket far_{ctx_};
  char buf_[64];
  std::optional<Result> result_;
};

// What an awaited read waits for arrives after it starts, or arrived before without the loop
// having reported it: either way the read gets it, whole.
TEST_F(AwaitedReadTest, GetsInputTheLoopReportsAfterItStarts) {
  StartRead(/*await=*/true);
  Turn();
  EXPECT_FALSE(result_) << "completed with nothing sent";
  Send("answer");
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_FALSE(result_->ec);
  EXPECT_EQ(Got(), "answer");

  Send("early");
  WaitForInput();
  StartRead(/*await=*/true);
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_EQ(Got(), "early");
}

// The price of the saving, and the ordinary read beside it: input the loop reported while no
// read waited is not reported again, so an awaited read waits for what comes next (and then
// takes both); an ordinary read takes it at once.
TEST_F(AwaitedReadTest, InputReportedBeforeTheReadWaitsForMoreUnlessTheReadIsOrdinary) {
  if (!kAwaitedReadsSkipTheAttempt) GTEST_SKIP() << "every read is an ordinary one here";
  SendReported("one");
  StartRead(/*await=*/true);
  Turn();
  EXPECT_FALSE(result_) << "the awaited read tried the socket first";
  Send("two");
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_EQ(Got(), "onetwo");

  SendReported("three");
  StartRead(/*await=*/false);
  Turn();
  ASSERT_TRUE(result_);
  EXPECT_EQ(Got(), "three");
}

TEST_F(AwaitedReadTest, EndsWithThePeersClose) {
  StartRead(/*await=*/true);
  Turn();
  far_.shutdown(tcp::socket::shutdown_send);
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->ec, asio::error::eof);
}

TEST_F(AwaitedReadTest, EndsWithACancellation) {
  StartRead(/*await=*/true);
  Turn();
  near_.cancel();
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->ec, asio::error::operation_aborted);
}

// AwaitFirstRead, as a Beast parser would use it: only its first read waits.
TEST_F(AwaitedReadTest, AwaitFirstReadAwaitsOnlyTheFirst) {
  if (!kAwaitedReadsSkipTheAttempt) GTEST_SKIP() << "every read is an ordinary one here";
  AwaitFirstRead stream(near_, /*await=*/true);
  auto read_reported = [&](std::string_view text) {
    SendReported(text);
    StartRead(stream, asio::buffer(buf_));
    Turn();
  };
  read_reported("first");
  EXPECT_FALSE(result_) << "the first read did not wait";
  Send("!");
  TurnUntilRead();
  ASSERT_TRUE(result_);
  EXPECT_EQ(Got(), "first!");

  read_reported("second");
  ASSERT_TRUE(result_) << "a later read waited";
  EXPECT_EQ(Got(), "second");
}

}  // namespace
}  // namespace platform
