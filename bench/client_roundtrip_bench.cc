// Round trips through CurlClient on a kept-alive loopback connection, beside a blocking
// libcurl easy handle doing the same, so the cost of the hand-over to the client's thread
// and back to the caller's executor reads as a ratio.

#include <curl/curl.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/client/curl_client.h"
#include "tests/support/client_test_server.h"

namespace {

namespace asio = boost::asio;
using platform::testing::Answer;
using platform::testing::Exchange;
using platform::testing::Seen;
using platform::testing::TestServer;

// The handler sends this text and the sequential benchmark compares the received size with it, so
// both sides follow if the length changes.
const std::string kBody(2000, 'x');

TestServer& Server() {
  // Created on the first call and never deleted, so the benchmarks here share one server and its
  // destructor does not run at exit.
  static TestServer* server =
      new TestServer([](const Seen&, Exchange& ex) { ex.Write(Answer(200, kBody)); });
  return *server;
}

void BM_ClientSequential(benchmark::State& state) {
  platform::CurlClient client(platform::CurlClientOptions{});
  asio::io_context ioc;
  std::string url = Server().Url("/api/v1/query");
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          platform::ClientRequest request{"GET", url, {}};
          platform::Result<platform::ClientAnswer> r = co_await client.Send(std::move(request));
          ok = r && r->body.size() == kBody.size();
        },
        asio::detached);
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and `ok` would stay false. The spawned coroutine counts as work, so
    // run() returns after it ends and its references to this iteration's locals hold.
    ioc.restart();
    ioc.run();
    if (!ok) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_ClientSequential)->UseRealTime();

// `state.range(0)` exchanges in flight at once, each on its own connection.
void BM_ClientConcurrent(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  platform::CurlClientOptions options;
  // One idle slot per exchange, 8 with the registered argument, so that the connections of one
  // iteration can serve the next.
  options.max_idle_connections = in_flight;
  platform::CurlClient client(options);
  asio::io_context ioc;
  std::string url = Server().Url("/api/v1/query");
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            platform::ClientRequest request{"GET", url, {}};
            platform::Result<platform::ClientAnswer> r = co_await client.Send(std::move(request));
            // A plain int is enough, since the coroutines resume on `ioc`, which this thread alone
            // runs.
            if (r) ++ok;
          },
          asio::detached);
    }
    ioc.restart();
    ioc.run();
    if (ok != in_flight) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_ClientConcurrent)->Arg(8)->UseRealTime();

// Reports every byte as taken; libcurl fails the transfer when the callback returns less than it
// was given.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BlockingEasyBaseline(benchmark::State& state) {
  // One handle serves the whole run because libcurl keeps the connection with it; a new handle per
  // iteration would add a TCP connect to each figure.
  CURL* easy = curl_easy_init();
  std::string url = Server().Url("/api/v1/query");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("exchange failed");
  }
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BlockingEasyBaseline)->UseRealTime();

}  // namespace
