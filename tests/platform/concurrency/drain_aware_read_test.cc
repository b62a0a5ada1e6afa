#include "platform/concurrency/drain_aware_read.h"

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

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A connected pair on loopback: `near` is read on the test's event loop with
// drain-aware reads, `far` is written with blocking calls.
class DrainAwareReadTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }

  // A new pair, in place of any before.
  void Connect() {
    near_ = tcp::socket(ctx_);
    far_ = tcp::socket(ctx_);
    tcp::acceptor acceptor(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
    far_.connect(acceptor.local_endpoint());
    acceptor.accept(near_);
    near_.non_blocking(true);
  }

  void Send(std::string_view text) { asio::write(far_, asio::buffer(text)); }

  // Until the near side shows `events` (or a second has passed), without
  // taking the event loop's report of them.
  void WaitFor(short events) {
    pollfd p{near_.native_handle(), events, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_EQ(p.revents & events, events);
  }

  // Lets the event loop look at its sockets and run what is ready.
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
    error_code ec;
    size_t n = 0;
  };
  // Starts one read of at most `size` bytes; the result lands in `result_`.
  void StartRead(size_t size = sizeof buf_) {
    result_.reset();
    near_.async_read_some(DrainAwareBuffer{asio::buffer(buf_, size)},
                          [this](error_code ec, size_t n) {
                            result_ = Result{ec, n};
                          });
  }
  // One whole read: started, and run to its end.
  std::string Read(size_t size = sizeof buf_) {
    StartRead(size);
    TurnUntilRead();
    EXPECT_TRUE(result_) << "the read did not complete";
    return Got();
  }
  std::string Got() const { return std::string(buf_, result_ ? result_->n : 0); }

  asio::io_context ctx_;
  // Keeps the loop looking at its sockets when nothing waits on them.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(ctx_);
  tcp::socket near_{ctx_};
  tcp::socket far_{ctx_};
  char buf_[64];
  std::optional<Result> result_;
};

// Whether a read tries the socket at once is seen by cancelling it before the loop looks: a
// read that tried has its bytes already, one that waits for the loop's report is cancelled.
// It waits exactly when the read before it left the socket empty.
TEST_F(DrainAwareReadTest, NextReadTriesTheSocketOnlyWhenTheLastLeftSomething) {
  if (!kDrainReportsReachTheLoop) GTEST_SKIP() << "every read is an ordinary one here";
  struct Case {
    const char* name;
    bool reports;       // TCP_INQ enabled
    size_t first_read;  // room of the read before
    bool waits;
  };
  for (const Case& c :
       {Case{"emptied", true, sizeof buf_, true}, Case{"bytes left behind", true, 3, false},
        Case{"no reports", false, sizeof buf_, false}}) {
    SCOPED_TRACE(c.name);
    Connect();
    if (c.reports) {
      ASSERT_TRUE(ReportDrains(near_));
    }
    Send("first");
    EXPECT_EQ(Read(c.first_read), std::string("first").substr(0, c.first_read));
    Send("next");
    WaitFor(POLLIN);
    StartRead();
    near_.cancel();
    TurnUntilRead();
    ASSERT_TRUE(result_);
    if (c.waits) {
      EXPECT_EQ(result_->ec, asio::error::operation_aborted) << "the read tried the socket";
      // The loop's report of what waits there lets the next read try again.
      EXPECT_EQ(Read(), "next");
    } else {
      EXPECT_FALSE(result_->ec) << result_->ec.message();
      EXPECT_NE(Got(), "") << "the read waited";
    }
  }
}

// Input the loop reports while no read waits, after a read emptied the socket, is read at
// once by the next read: the report, not the read, is what the skip waits for.
TEST_F(DrainAwareReadTest, InputReportedBetweenReadsIsRead) {
  ASSERT_TRUE(ReportDrains(near_));
  Send("one");
  EXPECT_EQ(Read(), "one");
  Send("two");
  WaitFor(POLLIN);
  Turn();  // reported, with no read waiting
  EXPECT_EQ(Read(), "two");
}

// The peer's close right behind its last bytes, both reported at once: the read that takes
// the bytes does not count the socket empty, so the next one finds the end at once.
TEST_F(DrainAwareReadTest, CloseBehindTheLastBytesIsSeen) {
  ASSERT_TRUE(ReportDrains(near_));
  Send("last");
  far_.shutdown(tcp::socket::shutdown_send);
  WaitFor(POLLIN | POLLRDHUP);
  Turn();
  EXPECT_EQ(Read(), "last");
  StartRead();
  TurnUntilRead();
  ASSERT_TRUE(result_) << "the close was not seen";
  EXPECT_EQ(result_->ec, asio::error::eof);
}

}  // namespace
}  // namespace platform
