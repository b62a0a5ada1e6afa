// The framing of header blocks: where a block ends, and what is refused before
// the parser sees it, whichever way the input is split into reads.

#include "platform/http/request_reader.h"
#include "platform/http/request_framing.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

using State = HeaderBlockScanner::State;

// Scans `input` as it would arrive in pieces of `step` bytes; returns the
// first state other than kNeedMore (or kNeedMore) and the block size.
std::pair<State, size_t> ScanInSteps(const std::string& input, size_t limit, size_t step) {
  HeaderBlockScanner scanner(limit, /*refuse_folding=*/true);
  for (size_t end = std::min(step, input.size());; end = std::min(end + step, input.size())) {
    const State s = scanner.Scan(std::string_view(input).substr(0, end));
    if (s != State::kNeedMore || end == input.size()) return {s, scanner.block_size()};
  }
}

TEST(HeaderBlockScanner, FramesAndRefusesWhateverTheReads) {
  const std::string line(kMaxFieldLine - 2 - 3, 'v');  // "X: " + value + CRLF
  struct Case {
    std::string name;
    std::string input;
    size_t limit;
    State want;
    size_t block;  // for kComplete
  } cases[] = {
      {"simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT", 1000, State::kComplete, 27},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", 1000, State::kComplete, 18},
      {"unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", 1000, State::kNeedMore, 0},
      {"block exactly at the limit", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, State::kComplete, 27},
      {"block one over the limit", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 26, State::kTooLarge, 0},
      {"unfinished at the limit", "GET / HTTP/1.1\r\nHost: x\r\nXY", 27, State::kTooLarge, 0},
      {"folded with a blank", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", 1000, State::kFolded, 0},
      {"folded with a tab", "GET / HTTP/1.1\r\nA: 1\r\n\t2\r\n\r\n", 1000, State::kFolded, 0},
      {"longest field line", "GET / HTTP/1.1\r\nX: " + line + "\r\n\r\n", 1 << 20, State::kComplete,
       16 + kMaxFieldLine + 2},
      {"field line one too long", "GET / HTTP/1.1\r\nX: " + line + "v\r\n\r\n", 1 << 20,
       State::kLineTooLong, 0},
      {"long field line still arriving", "GET / HTTP/1.1\r\nX: " + line + "vvv", 1 << 20,
       State::kLineTooLong, 0},
      // The request line is bounded by the block alone.
      {"long request line", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", 1 << 20,
       State::kComplete, 100018},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      auto [state, block] = ScanInSteps(c.input, c.limit, step);
      EXPECT_EQ(state, c.want);
      if (c.want == State::kComplete) {
        EXPECT_EQ(block, c.block);
      }
    }
  }
}

// The scanner's word that no line can be a Transfer-Encoding field lets the reader skip
// FramingOf: it must never be said of a block FramingOf would frame otherwise, however the
// block arrives.
TEST(HeaderBlockScanner, SaysNoTransferEncodingOnlyOfBlocksFramedAsSent) {
  struct Case {
    std::string block;
    bool may_have;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 3\r\n\r\n", true},
      {"POST / HTTP/1.0\r\nTRANSFER-ENCODING: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n", true},
      {"GET / HTTP/1.1\r\nTE: trailers\r\nX-Transfer-Encoding: chunked\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX-Transfer-Encoding: chunked\r\nHost: t\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, c.block.size()}) {
      SCOPED_TRACE(c.block + ", reads of " + std::to_string(step));
      HeaderBlockScanner scanner(1000, /*refuse_folding=*/true);
      State state = State::kNeedMore;
      for (size_t end = std::min(step, c.block.size()); state == State::kNeedMore;
           end = std::min(end + step, c.block.size())) {
        state = scanner.Scan(std::string_view(c.block).substr(0, end));
      }
      ASSERT_EQ(state, State::kComplete);
      EXPECT_EQ(scanner.may_have_transfer_encoding(), c.may_have);
      if (!scanner.may_have_transfer_encoding()) {
        EXPECT_EQ(FramingOf(c.block), RequestFraming::kAsSent);
      }
    }
  }
}

}  // namespace
}  // namespace platform
