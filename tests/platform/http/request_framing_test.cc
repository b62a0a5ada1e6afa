// Framing a request body from its header block: the one reading of where a
// request ends.

#include "platform/http/request_framing.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RequestFraming, TakesOnlyChunkedAloneFromHttp11) {
  struct Case {
    const char* fields;
    const char* version;
    RequestFraming want;
  } cases[] = {
      {"Content-Length: 5\r\n", "HTTP/1.1", RequestFraming::kAsSent},
      {"", "HTTP/1.0", RequestFraming::kAsSent},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1", RequestFraming::kChunked},
      {"transfer-encoding:   CHUNKED \r\n", "HTTP/1.1", RequestFraming::kChunked},
      {"Transfer-Encoding: , chunked,\r\n", "HTTP/1.1", RequestFraming::kChunked},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1",
       RequestFraming::kChunkedOverLength},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1",
       RequestFraming::kChunkedOverLength},
      // The final coding is not chunked, or a coding the server cannot undo.
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1", RequestFraming::kRefused},
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1", RequestFraming::kRefused},
      {"Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "HTTP/1.1",
       RequestFraming::kRefused},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", RequestFraming::kRefused},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", RequestFraming::kRefused},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1",
       RequestFraming::kRefused},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1",
       RequestFraming::kRefused},
      {"Transfer-Encoding: chunked;q=1\r\n", "HTTP/1.1", RequestFraming::kRefused},
      {"Transfer-Encoding:\r\n", "HTTP/1.1", RequestFraming::kRefused},
      // HTTP/1.0 has no transfer codings.
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.0", RequestFraming::kRefused},
      // A field that merely ends like one does not count.
      {"X-Transfer-Encoding: gzip\r\n", "HTTP/1.1", RequestFraming::kAsSent},
  };
  for (const Case& c : cases) {
    const std::string block =
        std::string("POST /p ") + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n";
    SCOPED_TRACE(block);
    EXPECT_EQ(FramingOf(block), c.want);
    // Bare line feeds read the same.
    std::string bare = block;
    for (size_t i; (i = bare.find("\r\n")) != std::string::npos;) bare.erase(i, 1);
    EXPECT_EQ(FramingOf(bare), c.want);
  }
  // The blank line ends the block: what follows is body.
  EXPECT_EQ(FramingOf("POST /p HTTP/1.1\r\nHost: x\r\n\r\nTransfer-Encoding: xchunked\r\n"),
            RequestFraming::kAsSent);
}

TEST(RequestFraming, WithoutContentLengthKeepsEveryOtherLine) {
  EXPECT_EQ(WithoutContentLength("POST /p HTTP/1.1\r\nContent-Length: 5\r\nHost: x\r\n"
                                 "content-length:7\r\nTransfer-Encoding: chunked\r\n\r\n"),
            "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(WithoutContentLength("GET / HTTP/1.1\nHost: x\n\n"), "GET / HTTP/1.1\nHost: x\n\n");
}

}  // namespace
}  // namespace platform
