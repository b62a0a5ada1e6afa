// The pooled upstream client against servers on 127.0.0.1 that the tests start themselves.

#include <zlib.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/client/pooled_client.h"
#include "platform/net/error_text.h"
#include "tests/support/client_env.h"
#include "tests/support/client_test_server.h"
#include "tests/support/gzip.h"

namespace platform {
namespace {

using platform::testing::Answer;
using platform::testing::ScopedEnv;
using platform::testing::Seen;
using platform::testing::Signal;
using platform::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// What an exchange ended with.
struct Got {
  bool ok = false;
  std::string error;
  Failure::Kind kind = Failure::Kind::kOther;  // the failure's, when !ok
  int status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
  int pieces = 0;
  bool encoded = false;
};

// Opens and reads one exchange to its end.
// With `keep_encoded`, asks for the body as it came (Exchange::KeepEncoded) and notes in
// `encoded` whether it is.
asio::awaitable<Got> Fetch(PooledClient& client, std::string method, std::string url,
                           bool keep_encoded = false) {
  Got got;
  Result<Exchange> opened = co_await client.Open(method, url);
  if (!opened) {
    got.error = opened.error().message();
    got.kind = opened.error().kind();
    co_return got;
  }
  Exchange& ex = *opened;
  if (keep_encoded) got.encoded = ex.KeepEncoded();
  got.status = ex.status();
  got.length = ex.content_length();
  for (;;) {
    std::string_view piece;
    if (!co_await ex.Read(&piece)) {
      got.error = ex.error().message();
      got.kind = ex.error().kind();
      co_return got;
    }
    if (piece.empty()) break;
    ++got.pieces;
    got.body.append(piece);
  }
  got.ok = true;
  co_return got;
}

// Runs the coroutines to their ends on `ioc`, bounded in time; each result is empty when its
// coroutine did not end.
std::vector<std::optional<Got>> RunAll(asio::io_context& ioc,
                                       std::vector<asio::awaitable<Got>> work) {
  std::vector<std::optional<Got>> out(work.size());
  ioc.restart();
  for (size_t i = 0; i < work.size(); ++i) {
    asio::co_spawn(ioc, std::move(work[i]), [&out, i](std::exception_ptr e, Got g) {
      if (!e) out[i] = std::move(g);
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  auto all = [&] {
    for (auto& o : out)
      if (!o) return false;
    return true;
  };
  while (!all() && std::chrono::steady_clock::now() < deadline) ioc.run_for(20ms);
  return out;
}

std::optional<Got> RunOne(asio::io_context& ioc, asio::awaitable<Got> work) {
  std::vector<asio::awaitable<Got>> v;
  v.push_back(std::move(work));
  return RunAll(ioc, std::move(v))[0];
}

using platform::testing::Gzip;

// `body` in chunks of `size` bytes.
std::string Chunked(const std::string& head, const std::string& body, size_t size) {
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += size) {
    std::string part = body.substr(i, size);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Text that does not compress to nothing: many pieces once inflated.
std::string Text(size_t n) {
  std::string s;
  s.reserve(n);
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

PooledClientOptions Plain() {
  PooledClientOptions o;
  o.connect_timeout = 5s;
  return o;
}

class PooledClientTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;  // outlives the clients made in each test
};

TEST_F(PooledClientTest, SendsItsOwnHeadersAndRelaysStatusAndBody) {
  TestServer server([](const Seen&, platform::testing::Exchange& ex) {
    ex.Write(Answer(503, "{\"status\":\"error\"}", {{"Content-Type", "application/json"}}));
  });
  PooledClient client(Plain(), nullptr);
  for (const char* method : {"GET", "POST"}) {
    auto got = RunOne(ioc_, Fetch(client, method, server.Url("/api/v1/query?query=up%7B%7D")));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->ok) << got->error;
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(got->body, "{\"status\":\"error\"}");
    EXPECT_EQ(got->length, got->body.size());
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.target, "/api/v1/query?query=up%7B%7D");
    EXPECT_EQ(s.Get("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(s.Get("user-agent"), "scopegate");
    EXPECT_EQ(s.Get("accept-encoding"), "gzip");
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].Has("content-length"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].Get("content-length"), "0");
}

// Plain and gzip answers, with Content-Length or chunked, come out as the plain body, piece
// by piece; the length is known ahead only for a plain answer with Content-Length.
TEST_F(PooledClientTest, BodiesComeOutPlainWhateverTheirFraming) {
  const std::string text = Text(300 * 1024);
  const std::string gz = Gzip(text);
  struct Case {
    const char* path;
    std::string raw;
    bool length_known;
  } cases[] = {
      {"/plain", Answer(200, text), true},
      {"/plain-chunked", Chunked("HTTP/1.1 200 OK\r\n", text, 7000), false},
      {"/gzip", Answer(200, gz, {{"Content-Encoding", "gzip"}}), false},
      {"/gzip-chunked", Chunked("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gz, 1000), false},
  };
  TestServer server([&cases](const Seen& s, platform::testing::Exchange& ex) {
    for (const Case& c : cases)
      if (s.target == c.path) ex.Write(c.raw);
  });
  PooledClient client(Plain(), nullptr);
  for (const Case& c : cases) {
    auto got = RunOne(ioc_, Fetch(client, "GET", server.Url(c.path)));
    ASSERT_TRUE(got) << c.path;
    ASSERT_TRUE(got->ok) << c.path << ": " << got->error;
    EXPECT_TRUE(got->body == text) << c.path << ": " << got->body.size() << " bytes";
    EXPECT_GT(got->pieces, 1) << c.path;
    EXPECT_EQ(got->length.has_value(), c.length_known) << c.path;
  }
  // Every answer was read to its end: one connection served them all.
  EXPECT_EQ(client.connections_opened(), 1u);
}

// Asked to keep the body as it came, a gzip answer is read compressed, with its own length
// when it came with one; a plain answer is read as it is.
TEST_F(PooledClientTest, AGzipBodyKeptEncodedComesOutAsItCame) {
  const std::string text = Text(300 * 1024);
  const std::string gz = Gzip(text);
  struct Case {
    const char* path;
    std::string raw;
    bool encoded;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"/plain", Answer(200, text), false, text.size()},
      {"/gzip", Answer(200, gz, {{"Content-Encoding", "gzip"}}), true, gz.size()},
      {"/gzip-chunked", Chunked("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gz, 1000), true,
       std::nullopt},
  };
  TestServer server([&cases](const Seen& s, platform::testing::Exchange& ex) {
    for (const Case& c : cases)
      if (s.target == c.path) ex.Write(c.raw);
  });
  PooledClient client(Plain(), nullptr);
  for (const Case& c : cases) {
    auto got = RunOne(ioc_, Fetch(client, "GET", server.Url(c.path), /*keep_encoded=*/true));
    ASSERT_TRUE(got) << c.path;
    ASSERT_TRUE(got->ok) << c.path << ": " << got->error;
    EXPECT_EQ(got->encoded, c.encoded) << c.path;
    EXPECT_TRUE(got->body == (c.encoded ? gz : text)) << c.path << ": " << got->body.size();
    EXPECT_EQ(got->length, c.length) << c.path;
  }
  EXPECT_EQ(client.connections_opened(), 1u);
}

// ReadNow hands back what came with the head, and the end, without waiting; a body still on
// its way is left to Read, which then gets all of it.
TEST_F(PooledClientTest, ReadNowTakesWhatCameWithTheHeadAndLeavesTheRestToRead) {
  platform::testing::Signal go_on;
  TestServer server([&](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/whole") {
      ex.Write(Answer(200, "all here"));
    } else {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      go_on.WaitFor(5s);
      ex.Write("later");
    }
  });
  PooledClient client(Plain(), nullptr);
  // The pieces as read, "<wait>" where ReadNow left the rest to Read.
  auto run = [&](std::string path) -> asio::awaitable<Got> {
    Got got;
    Result<Exchange> opened = co_await client.Open("GET", server.Url(path));
    if (!opened) co_return got;
    Exchange& ex = *opened;
    for (;;) {
      std::string_view piece;
      std::optional<bool> now = ex.ReadNow(&piece);
      if (!now) {
        got.body += "<wait>";
        go_on.Notify();
        if (!co_await ex.Read(&piece)) co_return got;
      } else if (!*now) {
        co_return got;
      }
      if (piece.empty()) break;
      got.body += "[" + std::string(piece) + "]";
    }
    got.ok = true;
    co_return got;
  };
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/whole", "[all here]"}, {"/later", "<wait>[later]"}}) {
    SCOPED_TRACE(path);
    auto got = RunOne(ioc_, run(path));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->body, expected);
  }
  // Both answers were read to their ends: their connection went back to the pool.
  EXPECT_EQ(client.idle_connections(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(PooledClientTest, CorruptGzipAndBodyBrokenOffFail) {
  TestServer server([](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/corrupt") {
      ex.Write(Answer(200, "not gzip at all", {{"Content-Encoding", "gzip"}}));
    } else {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
      ex.WaitForClose(0ms);
    }
  });
  PooledClient client(Plain(), nullptr);
  auto corrupt = RunOne(ioc_, Fetch(client, "GET", server.Url("/corrupt")));
  ASSERT_TRUE(corrupt);
  EXPECT_FALSE(corrupt->ok);
  EXPECT_THAT(corrupt->error,
              StartsWith("Get \"" + server.Url("/corrupt") + "\": reading the answer: gzip: "));
  EXPECT_EQ(corrupt->kind, Failure::Kind::kInvalid);
  auto cut = RunOne(ioc_, Fetch(client, "GET", server.Url("/cut")));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->ok);
  EXPECT_EQ(cut->body, "only this");
  EXPECT_THAT(cut->error, HasSubstr("reading the answer: "));
  EXPECT_EQ(cut->kind, Failure::Kind::kReset);
  EXPECT_EQ(client.idle_connections(), 0);
}

// A steady load reuses its connections: after a first round of N concurrent exchanges, more
// rounds open none; idle connections are kept up to the bound.
TEST_F(PooledClientTest, ConcurrentLoadReusesPooledConnections) {
  TestServer server([](const Seen&, platform::testing::Exchange& ex) {
    std::this_thread::sleep_for(20ms);  // keeps the round's exchanges in flight together
    ex.Write(Answer(200, "ok"));
  });
  PooledClient client(Plain(), nullptr);
  constexpr int kInFlight = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<asio::awaitable<Got>> work;
    for (int i = 0; i < kInFlight; ++i) work.push_back(Fetch(client, "GET", server.Url("/q")));
    for (auto& got : RunAll(ioc_, std::move(work))) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->ok) << got->error;
    }
    EXPECT_EQ(client.connections_opened(), static_cast<std::uint64_t>(kInFlight));
    EXPECT_EQ(client.idle_connections(), kInFlight);
  }

  PooledClientOptions small = Plain();
  small.max_idle_connections = 3;
  PooledClient bounded(small, nullptr);
  std::vector<asio::awaitable<Got>> work;
  for (int i = 0; i < kInFlight; ++i) work.push_back(Fetch(bounded, "GET", server.Url("/q")));
  RunAll(ioc_, std::move(work));
  EXPECT_EQ(bounded.idle_connections(), 3);
}

// An answer's header fields live in memory its connection reuses from answer to answer; a
// head larger than that memory takes the rest from the heap. Both kinds of head are read
// whole, one after the other on one connection.
TEST_F(PooledClientTest, LongAndShortHeadsOnOneConnection) {
  std::vector<std::pair<std::string, std::string>> many = {{"Content-Type", "text/x-long"}};
  for (int i = 0; i < 200; ++i) {
    many.emplace_back("X-Field-" + std::to_string(i),
                      std::string(40, static_cast<char>('a' + i % 26)));
  }
  TestServer server([&many](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/long") {
      ex.Write(Answer(200, "long", many));
    } else {
      ex.Write(Answer(200, "short", {{"Content-Type", "text/x-short"}}));
    }
  });
  PooledClient client(Plain(), nullptr);
  for (const char* path : {"/short", "/long", "/short", "/long"}) {
    SCOPED_TRACE(path);
    std::optional<std::string> type;
    auto fetch = [&]() -> asio::awaitable<Got> {
      Got got;
      Result<Exchange> opened = co_await client.Open("GET", server.Url(path));
      got.ok = opened.has_value();
      if (!opened) {
        got.error = opened.error().message();
        co_return got;
      }
      Exchange& ex = *opened;
      type = std::string(ex.content_type());
      co_await ex.ReadAll(&got.body, 1024);
      co_return got;
    };
    auto got = RunOne(ioc_, fetch());
    ASSERT_TRUE(got && got->ok) << (got ? got->error : "no answer");
    const bool is_long = std::string_view(path) == "/long";
    EXPECT_EQ(got->body, is_long ? "long" : "short");
    EXPECT_EQ(type, is_long ? "text/x-long" : "text/x-short");
  }
  EXPECT_EQ(client.connections_opened(), 1u);
}

// Each serving thread runs an io_context of its own. At the bound on open connections, a
// connection pooled by one thread and taken by another moves to the taker's context: its
// completions must not wait for the context it came from, which here no longer runs at all.
TEST_F(PooledClientTest, ConnectionTakenFromAnotherThreadMovesToTheTakersContext) {
  TestServer server(
      [](const Seen&, platform::testing::Exchange& ex) { ex.Write(Answer(200, "ok")); });
  PooledClientOptions one = Plain();
  one.max_idle_connections = 1;
  PooledClient client(one, nullptr);
  {
    asio::io_context other;
    std::optional<Got> first;
    std::thread([&] { first = RunOne(other, Fetch(client, "GET", server.Url("/q"))); }).join();
    ASSERT_TRUE(first && first->ok);
    ASSERT_EQ(client.idle_connections(), 1);
    // `other` is not run again; its connection is in the other thread's pool.
    auto got = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
    ASSERT_TRUE(got) << "the exchange never completed";
    EXPECT_TRUE(got->ok) << got->error;
    EXPECT_EQ(got->body, "ok");
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_EQ(client.idle_connections(), 1);
    // The other thread lets go of its own registration of the socket when it runs again:
    // the connection, now this thread's, stays open and is reused.
    other.restart();
    other.poll();
    got = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
    ASSERT_TRUE(got && got->ok) << (got ? got->error : "never completed");
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_EQ(client.idle_connections(), 1);
  }
}

// Below the bound, a thread whose own idle connections are all taken opens one of its own
// instead of moving another thread's: each thread settles on the connections it needs, and
// the other thread's stays where it is, on its own context.
TEST_F(PooledClientTest, BelowTheBoundAThreadOpensItsOwnConnection) {
  TestServer server(
      [](const Seen&, platform::testing::Exchange& ex) { ex.Write(Answer(200, "ok")); });
  PooledClient client(Plain(), nullptr);
  asio::io_context other;
  std::optional<Got> first;
  std::thread([&] { first = RunOne(other, Fetch(client, "GET", server.Url("/q"))); }).join();
  ASSERT_TRUE(first && first->ok);
  ASSERT_EQ(client.idle_connections(), 1);
  auto here = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
  ASSERT_TRUE(here && here->ok) << (here ? here->error : "never completed");
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(client.idle_connections(), 2);
  // This thread reuses its own from now on.
  here = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
  ASSERT_TRUE(here && here->ok);
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(client.idle_connections(), 2);
}

// An idle connection the upstream closed meanwhile is noticed on reuse, and the request goes
// out again on a new connection; one that answers "Connection: close" is not pooled.
TEST_F(PooledClientTest, ClosedIdleConnectionIsReplacedWithoutFailing) {
  TestServer server([](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/close") {
      ex.Write(Answer(200, "bye", {{"Connection", "close"}}));
    } else {
      ex.Write(Answer(200, "ok"));
    }
    ex.WaitForClose(0ms);  // the server closes every connection after one answer
  });
  PooledClient client(Plain(), nullptr);
  for (int i = 0; i < 3; ++i) {
    auto got = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok) << got->error;
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(client.connections_opened(), 3u);
  auto got = RunOne(ioc_, Fetch(client, "GET", server.Url("/close")));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok) << got->error;
  EXPECT_EQ(client.idle_connections(), 0);
}

TEST_F(PooledClientTest, RedirectsAreFollowedByTheirRules) {
  TestServer server([](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/see-other") {
      ex.Write(Answer(303, "dropped", {{"Location", "/landing"}}));
    } else if (s.target == "/temporary") {
      ex.Write(Answer(307, "", {{"Location", "/landing"}}));
    } else if (s.target == "/no-location") {
      ex.Write(Answer(302, "final"));
    } else if (s.target == "/loop") {
      ex.Write(Answer(302, "", {{"Location", "/loop"}}));
    } else {
      ex.Write(Answer(200, s.method + " " + s.target));
    }
  });
  PooledClient client(Plain(), nullptr);
  struct Case {
    const char* method;
    const char* path;
    bool ok;
    const char* body_or_error;
  } cases[] = {
      {"POST", "/see-other", true, "GET /landing"},
      {"POST", "/temporary", true, "POST /landing"},
      {"GET", "/no-location", true, "final"},
      {"GET", "/loop", false, "\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    auto got = RunOne(ioc_, Fetch(client, c.method, server.Url(c.path)));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->ok, c.ok) << c.path << ": " << got->error;
    if (c.ok) {
      EXPECT_EQ(got->body, c.body_or_error) << c.path;
    } else {
      EXPECT_EQ(got->error, "Get \"" + server.Url("/loop") + c.body_or_error);
      EXPECT_EQ(got->kind, Failure::Kind::kLimit);
    }
  }
  // Short redirect bodies were read, so the connection served every hop.
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(PooledClientTest, HttpProxyFromTheEnvironmentIsSpokenToDirectly) {
  TestServer origin(
      [](const Seen&, platform::testing::Exchange& ex) { ex.Write(Answer(200, "direct")); });
  TestServer proxy([](const Seen& s, platform::testing::Exchange& ex) {
    ex.Write(Answer(200, "proxy " + s.target + " host " + s.Get("host")));
  });
  ScopedEnv env;
  env.Set("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str())
      .Set("http_proxy", nullptr)
      .Set("NO_PROXY", "direct.test")
      .Set("no_proxy", nullptr)
      .Set("REQUEST_METHOD", nullptr);
  PooledClientOptions o = Plain();
  o.proxy_from_environment = true;
  PooledClient client(o, nullptr);
  // A name that is neither loopback nor listed goes through the proxy (which answers for it
  // without ever resolving it).
  auto remote = RunOne(ioc_, Fetch(client, "GET", "http://prometheus.test:9090/api?x=1"));
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->ok) << remote->error;
  EXPECT_EQ(remote->body, "proxy http://prometheus.test:9090/api?x=1 host prometheus.test:9090");
  auto local = RunOne(ioc_, Fetch(client, "GET", origin.Url("/q")));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "direct");

  env.Set("REQUEST_METHOD", "GET");
  PooledClient cgi(o, nullptr);
  auto refused = RunOne(ioc_, Fetch(cgi, "GET", "http://prometheus.test:9090/api"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_THAT(refused->error, StartsWith("Get \"http://prometheus.test:9090/api\": "));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// Cancelled while the upstream computes: the exchange ends at once and its connection closes.
TEST_F(PooledClientTest, CancelledOpenClosesTheUpstreamConnection) {
  Signal closed;
  TestServer server([&closed](const Seen&, platform::testing::Exchange& ex) {
    if (ex.WaitForClose(10s)) closed.Notify();
  });
  PooledClient client(Plain(), nullptr);
  auto race = [&]() -> asio::awaitable<Got> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto r =
        co_await (client.Open("GET", server.Url("/slow")) || timer.async_wait(asio::use_awaitable));
    Got g;
    g.ok = r.index() == 0;
    co_return g;
  };
  auto got = RunOne(ioc_, race());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_TRUE(closed.WaitFor(5s));
  EXPECT_EQ(client.idle_connections(), 0);
}

// Cancelled through a slot of the caller's own, while waiting for the head and while reading
// the body: each ends at once, and the connection closes.
TEST_F(PooledClientTest, CancellationThroughAGivenSlotEndsOpenAndRead) {
  for (const bool head_sent : {false, true}) {
    SCOPED_TRACE(head_sent ? "while reading the body" : "while waiting for the head");
    Signal closed;
    TestServer server([&closed, head_sent](const Seen&, platform::testing::Exchange& ex) {
      if (head_sent) ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nbegun");
      if (ex.WaitForClose(10s)) closed.Notify();
    });
    PooledClient client(Plain(), nullptr);
    auto cancelled = [&]() -> asio::awaitable<Got> {
      asio::cancellation_signal cancel;
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      timer.async_wait([&cancel](boost::system::error_code ec) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
      });
      Got g;
      const std::string url = server.Url("/slow");  // outlives the exchange
      Result<Exchange> opened = co_await client.Open("GET", url, cancel.slot());
      if (opened) {
        std::string body;
        g.ok = co_await opened->ReadAll(&body, 1 << 20, cancel.slot());
        g.body = body;
        g.error = opened->error().message();
        g.kind = opened->error().kind();
      } else {
        g.error = opened.error().message();
        g.kind = opened.error().kind();
      }
      timer.cancel();
      co_return g;
    };
    auto got = RunOne(ioc_, cancelled());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->body, head_sent ? "begun" : "");
    EXPECT_EQ(got->error, "Get \"" + server.Url("/slow") + "\": context canceled");
    EXPECT_EQ(got->kind, Failure::Kind::kCancelled);
    EXPECT_TRUE(closed.WaitFor(5s));
    EXPECT_EQ(client.idle_connections(), 0);
  }
}

// Leaving an answer unread closes its connection; it is never handed to another exchange.
TEST_F(PooledClientTest, AbandonedAnswerClosesItsConnection) {
  Signal closed;
  TestServer server([&closed](const Seen&, platform::testing::Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nbegun");
    if (ex.WaitForClose(10s)) closed.Notify();
  });
  PooledClient client(Plain(), nullptr);
  auto partial = [&]() -> asio::awaitable<Got> {
    Result<Exchange> opened = co_await client.Open("GET", server.Url("/big"));
    Got g;
    std::string_view piece;
    g.ok = opened && co_await opened->Read(&piece);
    g.body = std::string(piece);
    co_return g;  // ex destroyed here, mid-answer
  };
  auto got = RunOne(ioc_, partial());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->body, "begun");
  EXPECT_TRUE(closed.WaitFor(5s));
  EXPECT_EQ(client.idle_connections(), 0);
}

TEST_F(PooledClientTest, RefusedConnectionAndForeignSchemeFail) {
  PooledClient client(Plain(), nullptr);
  std::string refused_url;
  {
    TestServer gone([](const Seen&, platform::testing::Exchange&) {});
    refused_url = gone.Url("/q");
  }
  auto refused = RunOne(ioc_, Fetch(client, "GET", refused_url));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_THAT(refused->error, StartsWith("Get \"" + refused_url + "\": dial tcp "));
  EXPECT_THAT(refused->error, HasSubstr("connection refused"));
  EXPECT_EQ(refused->kind, Failure::Kind::kConnect);

  // A host name is looked up first (localhost, from the hosts file), then connected to; the
  // failure names the step that failed.
  std::string by_name = refused_url;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  auto named = RunOne(ioc_, Fetch(client, "GET", by_name));
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->ok);
  EXPECT_THAT(named->error, StartsWith("Get \"" + by_name + "\": dial tcp localhost:"));
  EXPECT_THAT(named->error, HasSubstr(": connect: connection refused"));
  EXPECT_EQ(named->kind, Failure::Kind::kConnect);

  auto ftp = RunOne(ioc_, Fetch(client, "GET", "ftp://127.0.0.1/x"));
  ASSERT_TRUE(ftp);
  EXPECT_FALSE(ftp->ok);
  EXPECT_THAT(ftp->error, HasSubstr("unsupported protocol scheme"));
  EXPECT_EQ(ftp->kind, Failure::Kind::kInvalid);
}

// Answers as an upstream may send them, over a real connection: heads and bodies cut into
// pieces that arrive one by one, folded and repeated fields, and heads and framings that
// cannot be read, which fail the exchange with the parser's reason.
TEST_F(PooledClientTest, AnswersInPiecesAndBrokenAnswers) {
  using boost::beast::http::error;
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* path;
    std::vector<std::string> pieces;  // written one at a time, a moment apart
    std::string body_or_error;        // the body, or the failure after `Get "<url>": `
    const char* type = "";
    bool kept = true;  // the connection went back to the pool
  } cases[] = {
      {"/split",
       {"HTTP/1.1 20", "0 OK\r\nConte", "nt-Type: a/b\r\nContent-Length: 5\r", "\n\r", "\nhel",
        "lo"},
       "hello",
       "a/b"},
      {"/split-chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chu", "nked\r\n\r\n3\r", "\nabc\r\n1", "0\r\n",
        std::string(16, 'd') + "\r\n0\r\nX-T: 1\r", "\n\r\n"},
       "abc" + std::string(16, 'd')},
      {"/folded",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/\r\n plain\r\nCONTENT-type: other\r\n"
        "content-length: 2\r\nContent-Length: 2\r\n\r\nok"},
       "ok",
       "text/ plain"},
      {"/http10", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok", "", false},
      {"/to-the-end", {"HTTP/1.1 200 OK\r\n\r\nall", " of it"}, "all of it", "", false},
      {"/two-lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
       ErrorText(make_error_code(error::multiple_content_length)),
       "",
       false},
      {"/length-and-chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nok"},
       ErrorText(make_error_code(error::bad_content_length)),
       "",
       false},
      {"/bad-chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nab\r\n0\r\n\r\n"},
       "reading the answer: " + ErrorText(make_error_code(error::bad_chunk)),
       "",
       false},
      {"/bad-field",
       {"HTTP/1.1 200 OK\r\nBad Name: x\r\n"},
       ErrorText(make_error_code(error::bad_field)),
       "",
       false},
      {"/big-head", {big_head}, ErrorText(make_error_code(error::header_limit)), "", false},
  };
  TestServer server([&cases](const Seen& s, platform::testing::Exchange& ex) {
    for (const Case& c : cases) {
      if (s.target != c.path) continue;
      for (const std::string& piece : c.pieces) {
        ex.Write(piece);
        std::this_thread::sleep_for(5ms);
      }
      if (c.path == std::string_view("/to-the-end")) ex.WaitForClose(0ms);
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PooledClient client(Plain(), nullptr);
    const std::string url = server.Url(c.path);
    std::string type;
    auto fetch = [&]() -> asio::awaitable<Got> {
      Got got;
      Result<Exchange> opened = co_await client.Open("GET", url);
      if (!opened) {
        got.error = opened.error().message();
        co_return got;
      }
      type = std::string(opened->content_type());
      got.ok = co_await opened->ReadAll(&got.body, 1 << 20);
      got.error = opened->error().message();
      co_return got;
    };
    auto got = RunOne(ioc_, fetch());
    ASSERT_TRUE(got);
    if (c.body_or_error.rfind("reading", 0) == 0 || !got->ok) {
      EXPECT_EQ(got->error, "Get \"" + url + "\": " + c.body_or_error);
    } else {
      EXPECT_EQ(got->body, c.body_or_error);
      EXPECT_EQ(type, c.type);
    }
    EXPECT_EQ(client.idle_connections(), c.kept ? 1 : 0);
  }
}

// An upstream that closes without answering: the failure is a reset, whatever its words.
TEST_F(PooledClientTest, ConnectionClosedBeforeTheAnswerIsAReset) {
  TestServer server([](const Seen&, platform::testing::Exchange& ex) { ex.WaitForClose(0ms); });
  PooledClient client(Plain(), nullptr);
  auto got = RunOne(ioc_, Fetch(client, "GET", server.Url("/q")));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->error, "Get \"" + server.Url("/q") + "\": EOF");
  EXPECT_EQ(got->kind, Failure::Kind::kReset);
}

// Exchanges made one after another on a thread reuse the states of ended ones: each must
// start as a fresh one does, whatever the one before it left behind (a gzip body broken off,
// a Content-Type, a length, a redirect's URL, a failure).
TEST_F(PooledClientTest, AnExchangeStartsCleanWhateverTheOneBeforeLeft) {
  const std::string gz = Gzip(Text(4096));
  TestServer server([&gz](const Seen& s, platform::testing::Exchange& ex) {
    if (s.target == "/gzip-cut") {
      ex.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/x-first\r\nContent-Encoding: gzip\r\n"
          "Content-Length: " +
          std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, 100));
      ex.WaitForClose(0ms);
    } else if (s.target == "/moved") {
      ex.Write(Answer(302, "", {{"Location", "/moved-cut"}}));
    } else if (s.target == "/moved-cut" || s.target == "/cut") {
      ex.Write("HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\npart");
      ex.WaitForClose(0ms);
    } else {
      ex.Write(Chunked("HTTP/1.1 200 OK\r\n", "fresh", 2));
    }
  });
  PooledClient client(Plain(), nullptr);
  struct Seen {
    bool open_error_empty = false;
    bool encoded = false;
    int status = 0;
    std::string type;
    std::optional<std::uint64_t> length;
    bool ok = false;
    std::string body, error;
  };
  auto fetch = [&](std::string url) -> asio::awaitable<Seen> {
    Seen seen;
    Result<Exchange> opened = co_await client.Open("GET", url);
    if (!opened) {
      seen.error = opened.error().message();
      co_return seen;
    }
    Exchange& ex = *opened;
    seen.open_error_empty = ex.error().message().empty();
    seen.type = std::string(ex.content_type());
    seen.length = ex.content_length();
    seen.status = ex.status();
    seen.encoded = ex.KeepEncoded();
    seen.ok = co_await ex.ReadAll(&seen.body, 1 << 20);
    seen.error = ex.error().message();
    co_return seen;
  };
  auto run = [&](const std::string& path) {
    std::optional<Seen> out;
    ioc_.restart();
    asio::co_spawn(ioc_, fetch(server.Url(path)), [&out](std::exception_ptr e, Seen s) {
      if (!e) out = std::move(s);
    });
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!out && std::chrono::steady_clock::now() < deadline) ioc_.run_for(20ms);
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto cut = run("/gzip-cut");
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->ok);
    EXPECT_TRUE(cut->encoded);
    EXPECT_EQ(cut->type, "text/x-first");
    auto fresh = run("/fresh");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->ok) << fresh->error;
    EXPECT_TRUE(fresh->open_error_empty);
    EXPECT_TRUE(fresh->error.empty()) << fresh->error;
    EXPECT_FALSE(fresh->encoded);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(fresh->type, "");
    EXPECT_EQ(fresh->length, std::nullopt);
    EXPECT_EQ(fresh->body, "fresh");
    // A failure after a redirect names the redirect's URL; the next exchange's, its own.
    auto moved = run("/moved");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->ok);
    EXPECT_THAT(moved->error, StartsWith("Get \"" + server.Url("/moved-cut") + "\": reading"));
    auto direct = run("/cut");
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->ok);
    EXPECT_EQ(direct->status, 201);
    EXPECT_EQ(direct->length, 50u);
    EXPECT_EQ(direct->body, "part");
    EXPECT_THAT(direct->error, StartsWith("Get \"" + server.Url("/cut") + "\": reading"));
  }
}

}  // namespace
}  // namespace platform
