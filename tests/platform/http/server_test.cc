// The server on a real loopback socket: framing, limits, the server's own
// answers and watching the caller's connection.

#include "platform/http/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/http/context_pool.h"
#include "platform/http/dealing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/caller_watch.h"
#include "platform/http/router.h"
#include "tests/platform/http/loopback_client.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](HttpResponse& res, HttpRequest& req,
                   RequestContext& ctx) -> asio::awaitable<void> {
      auto body = co_await ctx.ReadBody();
      if (!body) co_return;
      res.result(http::status::ok);
      res.body() = std::string(req.method_string()) + " " + std::string(ctx.path()) + " ?" +
                   std::string(ctx.raw_query()) + " body=" + std::to_string(body->size());
    };
    router_.Handle(http::verb::get, "/echo", echo);
    router_.Handle(
        http::verb::get, "/parts",
        [](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          res.body() = std::string(ctx.origin()) + "|" + std::string(ctx.path()) + "|" +
                       (ctx.has_query() ? "?" : "") + std::string(ctx.raw_query()) + "|" +
                       std::string(ctx.route());
          co_return;
        });
    router_.Handle(http::verb::post, "/echo", echo);
    router_.Handle(http::verb::get, "/throw",
                   [](HttpResponse&, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
                     throw std::runtime_error("handler fault");
                     co_return;
                   });
    router_.Handle(
        http::verb::get, "/wait-close",
        [this](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          co_await ctx.PeerClosed();
          res.body() = "seen";
          closed_.set_value(ctx.peer_closed());
        });
    // The same two, watching with the plain operation instead of the coroutine.
    router_.Handle(
        http::verb::get, "/watch-close",
        [this](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          auto [ec] = co_await ctx.AsyncPeerClosed(asio::as_tuple(asio::use_awaitable));
          res.body() = "seen";
          closed_.set_value(!ec && ctx.peer_closed());
        });
    router_.Handle(
        http::verb::get, "/watch-race",
        [](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(50));
          auto group = asio::experimental::make_parallel_group(ctx.AsyncPeerClosed(asio::deferred),
                                                               timer.async_wait(asio::deferred));
          auto ended = co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                                            asio::use_awaitable);
          res.body() = std::get<0>(ended)[0] == 0 ? "closed" : "timer";
        });
    // The same two, with the watch beside an operation that it cancels when
    // the caller leaves: a long timer, or a short one that ends first.
    router_.Handle(
        http::verb::get, "/caller-watch-close",
        [this](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
          auto wait = [&timer](asio::cancellation_slot slot) {
            return timer.async_wait(asio::bind_cancellation_slot(slot, kTuple));
          };
          auto waited =
              co_await UnlessCallerLeaves<std::tuple<boost::system::error_code>>(ctx, wait);
          res.body() = "seen";
          closed_.set_value(waited.second && ctx.peer_closed() &&
                            std::get<0>(waited.first) == asio::error::operation_aborted);
        });
    router_.Handle(
        http::verb::get, "/caller-watch-race",
        [](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(50));
          auto wait = [&timer](asio::cancellation_slot slot) {
            return timer.async_wait(asio::bind_cancellation_slot(slot, kTuple));
          };
          auto waited =
              co_await UnlessCallerLeaves<std::tuple<boost::system::error_code>>(ctx, wait);
          res.body() = !waited.second && !std::get<0>(waited.first) ? "timer" : "closed";
        });
    // Races the connection against a short timer: with a caller that stays,
    // the timer wins and PeerClosed must be cancelled cleanly.
    router_.Handle(
        http::verb::get, "/race",
        [](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(50));
          auto winner = co_await (ctx.PeerClosed() || timer.async_wait(asio::use_awaitable));
          res.body() = winner.index() == 0 ? "closed" : "timer";
        });
    // Looks at the connection only after a pause in which nobody watched it.
    router_.Handle(
        http::verb::get, "/poll-later",
        [this](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(200));
          co_await timer.async_wait(asio::use_awaitable);
          res.body() = ctx.TryPeerClosed() ? "gone" : "here";
          polled_.set_value(res.body());
        });
    // Looks after a pause, then runs a long operation beside the caller watch: the watch of
    // a caller already seen gone ends at once, and the operation is not started.
    router_.Handle(
        http::verb::get, "/poll-then-watch",
        [this](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer pause(ex, std::chrono::milliseconds(200));
          co_await pause.async_wait(asio::use_awaitable);
          std::string seen = ctx.TryPeerClosed() ? "gone" : "here";
          asio::steady_timer timer(ex, std::chrono::seconds(60));
          bool started = false;
          auto wait = [&](asio::cancellation_slot slot) {
            started = true;
            return timer.async_wait(asio::bind_cancellation_slot(slot, kTuple));
          };
          auto waited =
              co_await UnlessCallerLeaves<std::tuple<boost::system::error_code>>(ctx, wait);
          seen += started ? ", started" : ", not started";
          if (waited.second) seen += ", left";
          res.body() = seen;
          polled_.set_value(seen);
        });
    // Says which serving thread took the request (a small number per thread).
    router_.Handle(
        http::verb::get, "/thread",
        [this](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
          std::lock_guard<std::mutex> lock(threads_mu_);
          auto [it, added] = threads_.try_emplace(std::this_thread::get_id(), threads_.size());
          res.body() = std::to_string(it->second);
          co_return;
        });
    server_ = std::make_unique<HttpServer>(router_, 2);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      auto served = server_->Run();
      run_result_ = served ? "" : served.error().message();
    });
  }

  void TearDown() override {
    server_->Stop();
    thread_.join();
    EXPECT_EQ(run_result_, "");
  }

  uint16_t port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::string run_result_;
  std::promise<bool> closed_;
  std::promise<std::string> polled_;
  std::mutex threads_mu_;
  std::map<std::thread::id, size_t> threads_;
};

// Connections are dealt to the serving threads in turn, and each stays on its thread: every
// request of one connection is served by the same thread, and two connections opened one
// after the other are served by different ones.
TEST_F(HttpServerTest, EachConnectionLivesOnOneServingThread) {
  // A thread takes kMinFill connections before the next gets any (dealing.h): `b`
  // is dealt to another thread than `a`.
  Client a(port());
  std::vector<std::unique_ptr<Client>> between;
  for (long i = 1; i < kMinFill; ++i) {
    between.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(between.back()->connected());
  }
  Client b(port());
  ASSERT_TRUE(a.connected() && b.connected());
  auto ask = [](Client& c) {
    c.Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    return r ? r->body() : std::string("no answer");
  };
  const std::string first_a = ask(a);
  const std::string first_b = ask(b);
  EXPECT_NE(first_a, first_b);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ask(a), first_a);
    EXPECT_EQ(ask(b), first_b);
  }
}

TEST_F(HttpServerTest, KeepsConnectionsAlive) {
  Client c(port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->result_int(), 200);
  EXPECT_EQ(r1->body(), "GET /echo ?a=1 body=0");
  EXPECT_EQ((*r1)[http::field::content_length], "21");

  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body(), "POST /echo ? body=3");

  // Chunked request bodies are read completely too; the router's own
  // answers go out on the same connection.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body(), "POST /echo ? body=5");
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->result_int(), 404);
  EXPECT_EQ(r4->body(), "404 page not found\n");
  EXPECT_EQ((*r4)[http::field::content_length], "19");
}

// Each request on a kept-alive connection sees its own target's parts, none of the one
// before.
TEST_F(HttpServerTest, EachRequestOfAConnectionSeesOnlyItsOwnTarget) {
  Client c(port());
  ASSERT_TRUE(c.connected());
  const std::pair<std::string, std::string> requests[] = {
      {"GET HTTP://Example.org:80/parts?a=1&b HTTP/1.1\r\nHost: x\r\n\r\n",
       "http://Example.org:80|/parts|?a=1&b|/parts"},
      {"GET /parts HTTP/1.1\r\nHost: x\r\n\r\n", "|/parts||/parts"},
      {"GET /%70arts? HTTP/1.1\r\nHost: x\r\n\r\n", "|/parts|?|/parts"},
      {"GET /" + std::string(300, 'p') + "/../parts HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET /parts?q HTTP/1.1\r\nHost: x\r\n\r\n", "|/parts|?q|/parts"},
  };
  for (const auto& [request, parts] : requests) {
    c.Send(request);
    auto r = c.Read();
    ASSERT_TRUE(r) << request;
    if (parts.empty()) {
      EXPECT_EQ(r->result_int(), 301) << request;  // the router's own answer
    } else {
      EXPECT_EQ(r->body(), parts) << request;
    }
  }
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    Client c(port());
    c.Send("GET /echo HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version(), 10);
    EXPECT_EQ(r->body(), "GET /echo ? body=0");
    EXPECT_TRUE(c.SeesClose());
  }
  {
    Client c(port());
    c.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[http::field::connection], "keep-alive");
    c.Send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_TRUE(c.SeesClose());
  }
}

TEST_F(HttpServerTest, RefusesMalformedRequestsAndCloses) {
  struct Case {
    std::string_view request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /echo HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      // A field folded onto the next line (obs-fold), with a blank or a tab.
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_FALSE(r->keep_alive());
    EXPECT_TRUE(client.SeesClose());
  }
}

// A body that is a whole second request: whatever framing a proxy in front
// chose, the server answers one request and reads nothing behind it, unless it
// can frame the first one unambiguously (then the second is body, not a request).
TEST_F(HttpServerTest, NeverReadsARequestBehindOneItCannotFrame) {
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string head;
    std::string body;
    int status;
    std::string_view answer;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n" + length, smuggled, 400, ""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n" + length, smuggled, 400,
       ""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n" + length, smuggled, 400, ""},
      {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + smuggled, 400, ""},
      // Both framings: chunked wins, the Content-Length is ignored and the
      // connection ends after the answer.
      {"POST /echo HTTP/1.1\r\n" + length + "Transfer-Encoding: chunked\r\n",
       "3\r\nabc\r\n0\r\n\r\n" + smuggled, 200, "POST /echo ? body=3"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + length, "0\r\n\r\n" + smuggled,
       200, "POST /echo ? body=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(port());
    client.Send(c.head + "Host: x\r\n\r\n" + c.body);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body(), c.answer);
    }
    EXPECT_FALSE(r->keep_alive());
    // Nothing more: no answer to the smuggled GET.
    EXPECT_EQ(client.ReadToEnd(), "");
  }
}

TEST_F(HttpServerTest, HeaderBlockLimit) {
  const std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\n";
  auto fields = [](size_t count, size_t size) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out += "X-F" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      // Far past Beast's default 8 KiB, within 1 MiB + 4096: served.
      {"1 MiB in 128 fields", head + fields(128, 8000) + "\r\n", 200},
      {"over 1 MiB + 4096", head + fields(130, 8100) + "\r\n", 431},
      // A field line may take 65,535 bytes, line end included ("X-F0: " is 6).
      {"one field line of 65,535 bytes", head + fields(1, 65535 - 8) + "\r\n", 200},
      {"one field line of 65,536 bytes", head + fields(1, 65536 - 8) + "\r\n", 431},
      {"one field over 64 KiB", head + fields(1, 70000) + "\r\n", 431},
      {"no end of header", head + fields(140, 8000), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.SeesClose());
    }
  }
}

TEST_F(HttpServerTest, AcceptsBodiesFarBeyondTenMiB) {
  Client c(port());
  const size_t size = 11 << 20;
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  c.Send(std::string(size, 'b'));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "POST /echo ? body=" + std::to_string(size));
}

TEST_F(HttpServerTest, OptionsStar) {
  Client c(port());
  c.Send(
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ((*r)[http::field::content_length], "0");
  EXPECT_EQ(r->count(http::field::allow), 0u);
  // The small body was consumed: the next request parses.
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GET /echo ? body=0");

  // A body over 4096 bytes: still 200, then the connection ends.
  Client big(port());
  big.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'z'));
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_TRUE(big.SeesClose());
}

TEST_F(HttpServerTest, HeadGetsTheLengthButNoBody) {
  Client c(port());
  c.Send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 405);
  EXPECT_EQ((*r)[http::field::content_length], "19");
  // Had the body been sent, it would be read here instead of the answer.
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "GET /echo ? body=0");
}

TEST_F(HttpServerTest, ExpectContinue) {
  Client c(port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  c.Send("abcd");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "POST /echo ? body=4");
}

TEST_F(HttpServerTest, HandlerExceptionBecomes500) {
  Client c(port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 500);
  EXPECT_EQ(r->body(), "");
  c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

// Every form of the watch: the coroutine (PeerClosed), the plain operation
// (AsyncPeerClosed) and the watch beside an operation (CallerWatch), with a caller that
// leaves a while after asking, or the moment it has asked (before a watch that begins late
// has begun: the watch finds the close when it begins).
TEST_F(HttpServerTest, PeerClosedCompletesWhenTheCallerLeaves) {
  for (const bool at_once : {false, true}) {
    for (const char* path : {"/wait-close", "/watch-close", "/caller-watch-close"}) {
      SCOPED_TRACE(std::string(path) + (at_once ? ", leaving at once" : ", leaving later"));
      closed_ = {};
      std::future<bool> closed = closed_.get_future();
      Client c(port());
      c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      if (!at_once) {
        ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the watch completed while the caller was still connected";
      }
      c.ShutdownWrite();
      ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(closed.get());
    }
  }
}

TEST_F(HttpServerTest, PeerClosedIsCancellableAndKeepsPipelinedInput) {
  for (const std::string path : {"/race", "/watch-race", "/caller-watch-race"}) {
    SCOPED_TRACE(path);
    Client c(port());
    // The second request is already in flight while the first handler watches
    // the connection; it must survive the cancelled watch intact.
    c.Send("GET " + path +
           " HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?second HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "timer");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "GET /echo ?second body=0");
    // And the connection is still usable for another watch.
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "timer");
  }
}

TEST_F(HttpServerTest, TryPeerClosedSeesACallerThatLeftUnwatched) {
  {
    // A caller that stays, with its next request already sent: not gone, and
    // the pipelined request read by the poll is still served.
    polled_ = {};
    std::future<std::string> polled = polled_.get_future();
    Client c(port());
    c.Send("GET /poll-later HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?next HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(polled.get(), "here");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "here");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "GET /echo ?next body=0");
  }
  // A caller that closed its side before the handler looked: the poll sees it, and once it
  // is known to be gone, an operation beside its watch is not started.
  for (const auto& [path, seen] : std::vector<std::pair<std::string, std::string>>{
           {"/poll-later", "gone"}, {"/poll-then-watch", "gone, not started, left"}}) {
    SCOPED_TRACE(path);
    polled_ = {};
    std::future<std::string> polled = polled_.get_future();
    Client c(port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ShutdownWrite();
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(polled.get(), seen);
  }
}

// The text of a failed Listen, or "" when it succeeded.
std::string ListenText(HttpServer& server, const std::string& address) {
  auto listened = server.Listen(address);
  return listened ? "" : listened.error().message();
}

TEST(HttpServerListen, ReportsAddressErrors) {
  Router router;
  HttpServer first(router, 1);
  ASSERT_EQ(ListenText(first, "127.0.0.1:0"), "");
  const std::string port = std::to_string(first.port());

  HttpServer second(router, 1);
  EXPECT_EQ(ListenText(second, "127.0.0.1:" + port),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  HttpServer third(router, 1);
  EXPECT_EQ(ListenText(third, "127.0.0.1"),
            "listen tcp: address 127.0.0.1: missing port in address");
  HttpServer fourth(router, 1);
  EXPECT_EQ(ListenText(fourth, "::1:80"), "listen tcp: address ::1:80: too many colons in address");

  // A number beyond the port range is refused rather than wrapped onto another port.
  for (const char* bad : {"65536", "99999", "0065536", "-1", "4294967297"}) {
    HttpServer server(router, 1);
    EXPECT_EQ(ListenText(server, std::string("127.0.0.1:") + bad),
              std::string("listen tcp: address ") + bad + ": invalid port");
  }
}

}  // namespace
}  // namespace platform
