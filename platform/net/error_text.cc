/*
 * Turns a socket error code into lower-cased message text and a failure kind; the two functions
 * share no state and can be called in either order.
 */
#include "platform/net/error_text.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

std::string ErrorText(const error_code& ec) {
  std::string m = ec.message();
  // Only ASCII capitals change, by adding 32 ('C', 67, becomes 'c', 99); the emptiness check
  // guards m[0].
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] += 'a' - 'A';
  return m;
}

Failure::Kind ErrorKind(const error_code& ec) {
  using Kind = Failure::Kind;
  namespace http = boost::beast::http;
  if (ec == asio::error::operation_aborted) return Kind::kCancelled;
  if (ec == asio::error::timed_out) return Kind::kTimeout;
  // Each comparison matches category as well as number, so Asio's eof and Beast's end_of_stream
  // must be listed separately.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::eof || ec == asio::error::connection_aborted ||
      ec == asio::error::not_connected || ec == asio::error::shut_down ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return Kind::kReset;
  }
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again) {
    return Kind::kConnect;
  }
  // A success code also ends up here.
  return Kind::kOther;
}

}  // namespace platform
