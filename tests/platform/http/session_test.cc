// The server's request road on a real loopback socket, with short limits: the
// body read only when a handler asks, streamed answers, time limits on the
// caller's side, draining, and what the server reports about itself.

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "tests/platform/http/loopback_client.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Runs an HttpServer on loopback connections and checks the answers, the closes and the records
// that come out. A test calls Start, which fills the router and runs the server on a thread of its
// own, then talks to it through Client objects from the test thread. Handlers run away from the
// test thread, so they report back through a mutex-guarded list, a semaphore and a promise.
// Options must be complete before Start, which hands them to the server. Handlers wait by awaiting
// a timer on their own executor, which suspends the coroutine and leaves the thread free.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server with routes that show what the server did: /read echoes the size
// of the body it reads, /ignore answers without reading it, /slow answers
// after 300 ms, /stream/* stream their answers.
class SessionTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    options.observer = [this](const RequestRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back({std::string(r.route), r.status, r.duration});
    };
    router_.Handle(
        http::verb::post, "/read",
        [](HttpResponse& res, HttpRequest&, RequestContext& ctx) -> asio::awaitable<void> {
          auto body = co_await ctx.ReadBody();
          if (!body) co_return;
          res.body() = "read " + std::to_string(body->size());
        });
    auto ignore = [](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
      res.body() = "ignored";
      co_return;
    };
    router_.Handle(http::verb::post, "/ignore", ignore);
    router_.Handle(http::verb::post, "/refuse",
                   [](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
                     res.result(http::status::unauthorized);
                     res.body() = "refused";
                     co_return;
                   });
    router_.Handle(http::verb::get, "/ignore", ignore);
    router_.Handle(
        http::verb::get, "/slow",
        [this](HttpResponse& res, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
          slow_started_.release();
          co_await Sleep(300ms);
          res.body() = "slow";
        });
    router_.Handle(http::verb::get, "/forever",
                   [](HttpResponse&, HttpRequest&, RequestContext&) -> asio::awaitable<void> {
                     co_await Sleep(3600s);
                   });
    auto stream = [this](HttpResponse&, HttpRequest& req,
                         RequestContext& ctx) -> asio::awaitable<void> {
      ResponseWriter& w = ctx.writer();
      const std::string_view path = ctx.path();
      http::response_header<> head;
      head.result(http::status::ok);
      head.set(http::field::content_type, "text/plain");
      head.set(http::field::content_length, "999");  // replaced by the server's framing
      std::optional<uint64_t> length;
      if (path == "/stream/length") length = 5;
      if (path == "/stream/short") length = 10;
      if (path == "/stream/over") length = 2;
      if (!co_await w.Begin(head, length)) co_return;
      auto first = co_await w.Write(path == "/stream/over" ? "abc" : "ab");
      if (path == "/stream/over") {
        write_failed_.set_value(!first);
        co_return;
      }
      if (path == "/stream/abort") {
        w.Abort();
        co_return;
      }
      if (path == "/stream/throw") throw std::runtime_error("after the head");
      co_await w.Write("cde");
      if (path == "/stream/short") co_return;
      co_await w.Finish();
      (void)req;
    };
    for (const char* p : {"/stream/chunked", "/stream/length", "/stream/short", "/stream/over",
                          "/stream/abort", "/stream/throw"}) {
      router_.Handle(http::verb::get, p, stream);
      router_.Handle(http::verb::head, p, stream);
    }
    server_ = std::make_unique<HttpServer>(router_, 2, std::move(options));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { served_ = static_cast<bool>(server_->Run()); });
  }

  // The thread must be joined before the members go: it uses this, and destroying a joinable
  // std::thread ends the process. The shutdown tests have joined it themselves by now, and a test
  // that never called Start has no server.
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return server_->port(); }

  struct Record {
    std::string route;
    unsigned status;
    std::chrono::steady_clock::duration duration;
  };
  // Returns a copy made under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

  // Declared before the server that is built from it, so it is destroyed after it.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  // A plain bool, written by thread_ as Run returns: read it only after joining the thread.
  bool served_ = false;
  std::mutex mu_;
  std::vector<Record> records_;
  std::binary_semaphore slow_started_{0};
  std::promise<bool> write_failed_;
};

TEST_F(SessionTest, BodyIsReadOnlyWhenTheHandlerAsks) {
  Start();
  // The header alone is answered: the server does not wait for the body.
  Client c(port());
  // Promises 1000 bytes and sends none, so a server that waited for them would never answer.
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "ignored");
  EXPECT_TRUE(r->keep_alive());
  // A small unread body is dropped after the answer; the connection goes on.
  c.Send(std::string(1000, 'z') + "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  // The 1000 z's just sent are the body owed to the first request. Unless exactly that many are
  // dropped, the next request line is not found where it starts, and "read 3" does not come back.
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "read 3");

  // A chunked one too.
  c.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\nGET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer to the POST; the next Read takes the answer to the GET sent right behind its last
  // chunk.
  ASSERT_TRUE(c.Read());
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "ignored");
}

TEST_F(SessionTest, UnreadBodiesThatCannotBeSkippedEndTheConnection) {
  ServerOptions o;
  // Two cases pass this limit: 5000 declared bytes, and a chunk of hex 800, which is 2048. The 10
  // bytes of the Expect case are well within it, but that caller may never send them, so the
  // server could not tell a late body from a new request.
  o.unread_body_limit = 1024;
  Start(o);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"longer than the limit", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"},
      {"waiting for 100 Continue",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
      {"chunked beyond the limit",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'q') + "\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port());
    c.Send(k.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);  // never "100 Continue": the body was not asked for
    EXPECT_EQ(r->body(), "ignored");
    EXPECT_TRUE(c.SeesClose());
  }
}

// A refusal does not wait for the body: a caller turned away holds no
// connection by sending its body slowly. What arrived with the header is
// dropped and the connection goes on.
TEST_F(SessionTest, RefusalBeforeTheBodyHasArrivedEndsTheConnection) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"one byte of 1000", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nq",
       false},
      {"a chunk not yet complete",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nq", false},
      {"the whole body with the header",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port());
    c.Send(k.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 401);
    EXPECT_EQ(r->keep_alive(), k.kept);
    if (k.kept) {
      c.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
      r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body(), "ignored");
    } else {
      // Closed after a short linger, not after the body's time limit.
      EXPECT_TRUE(c.ClosedWithin(2000));
    }
  }
}

// When descriptors run out, a connection that only drops the rest of a body
// after its answer is closed to make room, like an idle one.
TEST_F(SessionTest, ConnectionsDroppingABodyAreReclaimedWhenDescriptorsRunOut) {
  Start();
  constexpr int kHolders = 8;
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<Client>(port()));
    holders.back()->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nq");
    auto r = holders.back()->Read();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->keep_alive());  // the server now waits for the other 999 bytes
  }
  // Room for the next caller's socket only: the server cannot accept it
  // until it closes one of its own.
  const auto open_now = static_cast<rlim_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = open_now;  // the iterator's own descriptor is closed again
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Client next(port());
  next.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = next.Read();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "ignored");
  int closed = 0;
  for (auto& h : holders) closed += h->ClosedWithin(1000) ? 1 : 0;
  EXPECT_GT(closed, 0);
}

TEST_F(SessionTest, BodyOverTheLimitWhileReadingIsRefusedByTheServer) {
  ServerOptions o;
  o.body_limit = 10;
  Start(o);
  Client c(port());
  // The chunk size is hex: 20 means 32 bytes, against a limit of 10. A chunked request declares no
  // length, so the excess shows only while the handler is reading.
  c.Send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
         std::string(32, 'q') + "\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 413);
  EXPECT_TRUE(c.SeesClose());
}

TEST_F(SessionTest, StreamedAnswers) {
  Start();
  {
    // Chunked on HTTP/1.1, whatever length the head claimed; the connection goes on.
    Client c(port());
    c.Send("GET /stream/chunked HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "abcde");
    EXPECT_TRUE(r->chunked());
    EXPECT_EQ(r->count(http::field::content_length), 0u);
    c.Send("GET /stream/length HTTP/1.1\r\nHost: x\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "abcde");
    EXPECT_EQ((*r)[http::field::content_length], "5");
    // HEAD: the head alone.
    c.Send(
        "HEAD /stream/length HTTP/1.1\r\nHost: x\r\n\r\nGET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reader must be told that this answers a HEAD. It carries Content-Length 5 but no body,
    // and otherwise the first 5 bytes of the next answer would be taken for it.
    r = c.Read(/*head=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[http::field::content_length], "5");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ignored");
  }
  {
    // HTTP/1.0: the body ends with the connection.
    Client c(port());
    c.Send("GET /stream/chunked HTTP/1.0\r\n\r\n");
    // Starts as the opposite of what is expected, so the check passes only if ReadToEnd really
    // sets it.
    bool reset = true;
    const std::string raw = c.ReadToEnd(&reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 5), "abcde") << raw;
  }
}

TEST_F(SessionTest, AnAnswerThatDidNotCompleteNeverLooksComplete) {
  Start();
  for (const char* path : {"/stream/abort", "/stream/short", "/stream/throw"}) {
    SCOPED_TRACE(path);
    Client c(port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool reset = false;
    const std::string raw = c.ReadToEnd(&reset);
    // A reset, unlike an orderly close, can't be mistaken for the normal end of an answer.
    EXPECT_TRUE(reset) << raw;
    // No final chunk after the head, and never the whole of a declared length.
    const size_t body = raw.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << raw;
    // The search starts past the blank line because a head can end in the same bytes:
    // "Content-Length: 10" as its last field gives "0\r\n\r\n".
    EXPECT_EQ(raw.find("0\r\n\r\n", body + 4), std::string::npos) << raw;
  }
  // Writing past the Content-Length fails the write (and the answer).
  std::future<bool> failed = write_failed_.get_future();
  Client c(port());
  c.Send("GET /stream/over HTTP/1.1\r\nHost: x\r\n\r\n");
  // The wait is bounded so that a handler that never gets to its write fails the test and doesn't
  // hang it.
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
  bool reset = false;
  c.ReadToEnd(&reset);
  EXPECT_TRUE(reset);
}

TEST_F(SessionTest, TimeLimitsOnTheCallersSideButNotOnTheHandler) {
  ServerOptions o;
  // The cases stall at different stages: before the first byte, inside the header block, and 3
  // bytes into a body of 10.
  o.header_timeout = 200ms;
  o.body_read_timeout = 200ms;
  o.idle_timeout = 300ms;
  o.write_timeout = 200ms;
  Start(o);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"header block unfinished", "GET /ignore HTTP/1.1\r\nHost: x\r\n"},
      {"body stalled", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port());
    c.Send(k.sent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.SeesClose());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A kept-alive connection is closed after the idle limit, not before.
  Client kept(port());
  kept.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  // A pause well under the 300 ms idle limit: the second request must still find the connection
  // open.
  std::this_thread::sleep_for(100ms);
  kept.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(kept.SeesClose());
  // Waiting for the handler has no limit.
  Client slow(port());
  // The handler takes 300 ms, longer than the 200 ms header, body and write limits, so one of them
  // running on during the wait would cut the answer off.
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "slow");
}

TEST_F(SessionTest, ShutdownLetsRequestsInFlightFinishAndClosesIdleConnections) {
  Start();
  // Kept for the late client at the end, which connects after the server has finished.
  const uint16_t listening = port();
  Client idle(port());
  idle.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  Client busy(port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the handler is running; without this the counts below could be read before the
  // request arrives.
  slow_started_.acquire();
  EXPECT_EQ(server_->requests_in_flight(), 1);
  EXPECT_EQ(server_->connections_open(), 2);
  EXPECT_FALSE(server_->draining());

  server_->Shutdown(10s);
  EXPECT_TRUE(idle.SeesClose());
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "slow");
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(server_->draining());
  // The last connection gone, Run returns well before the grace period.
  const auto start = std::chrono::steady_clock::now();
  // Joined here to time Run's return and to make served_ readable.
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(served_);
  EXPECT_EQ(server_->connections_open(), 0);
  EXPECT_EQ(server_->requests_in_flight(), 0);
  Client late(listening);
  EXPECT_FALSE(late.connected());
}

TEST_F(SessionTest, ShutdownCutsOffWhatOutlastsTheGracePeriod) {
  Start();
  Client c(port());
  c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  // /forever gives no signal, so this pause lets the request reach its handler before the
  // shutdown.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown(300ms);
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // A little under the 300 ms grace period, to allow for timer slack. The upper bound only has to
  // be far below the handler's hour.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SessionTest, ObserverSeesEveryAnswerWithItsRoute) {
  Start();
  Client c(port());
  c.Send(
      "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  // The four requests go out in one send, and the answers come back in the same order, which the
  // record indexes below rely on.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.SeesClose());
  std::vector<Record> got = records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].route, "/read");
  EXPECT_EQ(got[0].status, 200u);
  EXPECT_EQ(got[1].route, Router::kUnroutedWord);
  EXPECT_EQ(got[1].status, 404u);
  EXPECT_EQ(got[2].route, "/slow");
  EXPECT_GE(got[2].duration, 250ms);
  // "%zz" is not a valid percent escape, so the request is turned down before routing and is
  // recorded under a fixed word in place of a route.
  EXPECT_EQ(got[3].route, "refused");
  EXPECT_EQ(got[3].status, 400u);
}

TEST_F(SessionTest, IncompleteHeaderBlocksStayWithinTheBudget) {
  ServerOptions o;
  o.header_memory_budget = 512 * 1024;
  Start(o);
  // Twelve callers each with 128 KiB of a header block that never ends: 1.5 MiB
  // against a budget of 512 KiB.
  std::string block = "GET /ignore HTTP/1.1\r\nHost: x\r\n";
  while (block.size() < 128 * 1024) block += "X-F: " + std::string(1000, 'f') + "\r\n";
  // Keeps all the connections open at once, so that they compete for the same budget.
  std::vector<std::unique_ptr<Client>> callers;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(std::make_unique<Client>(port()));
    callers.back()->Send(block);
  }
  int closed = 0;
  for (auto& k : callers) closed += k->ClosedWithin(500) ? 1 : 0;
  // Each holds at least 128 KiB: no more than four fit.
  EXPECT_GE(closed, 8);
  // A caller with a complete request is still served.
  Client normal(port());
  normal.Send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = normal.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "ignored");
}

}  // namespace
}  // namespace platform
