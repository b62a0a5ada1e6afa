// The text and the kind of a socket's failures.

#include "platform/net/error_text.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Kind = Failure::Kind;

// The expected words are the platform's own message, "Connection reset by peer", with its capital
// lowered, so they depend on the C library that supplies it.
TEST(ErrorTextTest, TheSystemsMessageInLowerCase) {
  const boost::system::error_code reset = asio::error::connection_reset;
  EXPECT_EQ(ErrorText(reset), "connection reset by peer");
  // A default error_code has value zero, meaning no failure, and still yields a text.
  EXPECT_EQ(ErrorText(boost::system::error_code()), "success");
}

TEST(ErrorKindTest, KindsOfTheCodesAConnectionMeets) {
  // The codes come from two categories, Asio's and Beast's HTTP one, and the category alone does
  // not settle the kind: end_of_stream counts as a reset like eof, while bad_version falls to
  // kOther.
  const struct {
    boost::system::error_code ec;
    Kind kind;
  } cases[] = {
      {asio::error::operation_aborted, Kind::kCancelled},
      {asio::error::timed_out, Kind::kTimeout},
      {asio::error::connection_reset, Kind::kReset},
      {asio::error::broken_pipe, Kind::kReset},
      {asio::error::eof, Kind::kReset},
      {http::error::end_of_stream, Kind::kReset},
      {http::error::partial_message, Kind::kReset},
      {asio::error::connection_refused, Kind::kConnect},
      {asio::error::host_unreachable, Kind::kConnect},
      {asio::error::host_not_found, Kind::kConnect},
      {http::error::bad_version, Kind::kOther},
      {asio::error::no_buffer_space, Kind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorKind(c.ec), c.kind) << c.ec.message();
  }
}

}  // namespace
}  // namespace platform
