#include "platform/net/awaited_read.h"

#include <poll.h>

#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>

#include "tests/platform/net/loopback_reads.h"

namespace platform {
namespace {

namespace asio = boost::asio;

using boost::system::error_code;

// Reads of `near_`, awaited or not.
class AwaitedReadTest : public testing::LoopbackReads {
 protected:
  void WaitForInput() { WaitFor(POLLIN); }

  // Sends `text` and lets the loop report it while no read waits.
  void SendReported(std::string_view text) {
    Send(text);
    WaitForInput();
    Turn();
  }

  using LoopbackReads::StartRead;
  // One read of the socket into `buf_`, awaited or not.
  void StartRead(bool await) { StartRead(near_, AwaitedBuffer{asio::buffer(buf_), await}); }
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
