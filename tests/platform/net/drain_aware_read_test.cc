#include "platform/net/drain_aware_read.h"

#include <poll.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>

#include "tests/platform/net/loopback_reads.h"

namespace platform {
namespace {

namespace asio = boost::asio;

using boost::system::error_code;

// Drain-aware reads of `near_`.
class DrainAwareReadTest : public testing::LoopbackReads {
 protected:
  // Starts one read of at most `size` bytes; the result lands in `result_`.
  void StartRead(size_t size = sizeof buf_) {
    LoopbackReads::StartRead(near_, DrainAwareBuffer{asio::buffer(buf_, size)});
  }
  // One whole read: started, and run to its end.
  std::string Read(size_t size = sizeof buf_) {
    StartRead(size);
    TurnUntilRead();
    EXPECT_TRUE(result_) << "the read did not complete";
    return Got();
  }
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
