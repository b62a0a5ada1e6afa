// Runs one CurlClient::Send to its end on a caller's io_context, bounded in time.

#ifndef SCOPEGATE_TESTS_SUPPORT_CLIENT_RUN_H_
#define SCOPEGATE_TESTS_SUPPORT_CLIENT_RUN_H_

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/client/curl_client.h"

namespace platform::testing {

// Empty when the exchange did not end within 15 seconds. `ioc` must outlive `client`.
inline std::optional<platform::Result<platform::ClientAnswer>> SendOnce(
    boost::asio::io_context& ioc, platform::CurlClient& client, platform::ClientRequest request) {
  std::optional<platform::Result<platform::ClientAnswer>> out;
  ioc.restart();
  boost::asio::co_spawn(ioc, client.Send(std::move(request)),
                        [&out](std::exception_ptr e, platform::Result<platform::ClientAnswer> r) {
                          if (!e) out = std::move(r);
                        });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!out && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace platform::testing

#endif  // SCOPEGATE_TESTS_SUPPORT_CLIENT_RUN_H_
