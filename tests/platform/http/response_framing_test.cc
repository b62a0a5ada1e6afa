// The keep-alive wish of a request, read by the server in one pass over its fields: it must
// say what Beast's keep_alive() says of the same request.

#include "platform/http/response_framing.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace http = boost::beast::http;

TEST(CallerKeepsAlive, SaysWhatBeastsKeepAliveSays) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> heads = {
      {},
      {{"Host", "x"}},
      {{"Connection", "close"}},
      {{"Connection", "keep-alive"}},
      {{"connection", "Keep-Alive"}},
      {{"CONNECTION", "CLOSE"}},
      {{"Connection", "upgrade, close"}},
      {{"Connection", "keep-alive, upgrade"}},
      {{"Connection", "closed"}},
      {{"Connection", ""}},
      {{"Host", "x"}, {"Connection", "close"}, {"Connection", "keep-alive"}},
      {{"Connection", "keep-alive"}, {"Host", "x"}, {"Connection", "close"}},
      {{"Proxy-Connection", "close"}, {"Keep-Alive", "timeout=5"}},
  };
  for (const auto& fields : heads) {
    for (unsigned version : {10u, 11u}) {
      HttpRequest req{http::verb::get, "/", version};
      std::string shown;
      for (const auto& [name, value] : fields) {
        req.insert(name, value);
        shown += name + ": " + value + "; ";
      }
      EXPECT_EQ(CallerKeepsAlive(req), req.keep_alive()) << "HTTP/" << version << " " << shown;
    }
  }
}

}  // namespace
}  // namespace platform
