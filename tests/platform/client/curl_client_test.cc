// The HTTP client against servers on 127.0.0.1 that the tests start themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/client/curl_client.h"
#include "tests/support/client_run.h"
#include "tests/support/client_test_server.h"

namespace platform {
namespace {

using platform::testing::Answer;
using platform::testing::Exchange;
using platform::testing::Seen;
using platform::testing::SendOnce;
using platform::testing::Signal;
using platform::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exercises CurlClient over real sockets. A test scripts its server with a handler lambda, sends
// through the fixture's io_context, then checks the result and often the requests the server
// recorded. Results are read in layers: first whether the send produced one at all, then whether
// it holds an answer or an error, then whether body_error marks an answer whose body ended early.
// Plain exchanges go through SendOnce. The tests for cancelling, racing, concurrency and client
// destruction spawn Send themselves and pump ioc_ in short slices until a flag is set or a
// deadline passes.
ClientRequest Get(std::string url, std::vector<ClientHeader> headers = {}) {
  return ClientRequest{"GET", std::move(url), std::move(headers)};
}

// A gzip member holding `text` in one stored (uncompressed) deflate block.
std::string Gzip(const std::string& text) {
  // Bitwise CRC-32 as gzip uses it, starting from all ones and inverted at the end. Bytes are
  // taken as unsigned char because a negative char would sign-extend and disturb the upper bits of
  // crc.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : text) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // Gzip stores its trailer numbers low byte first: 0x11223344 becomes the bytes 44 33 22 11.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // A stored block has a 16-bit length, so text must be at most 65535 bytes; a longer one would be
  // cut to its low 16 bits here and no longer match the data.
  std::uint16_t len = static_cast<std::uint16_t>(text.size());
  // The explicit length 10 is needed because the literal contains zero bytes; without it the
  // string would stop after three bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += '\x01';  // final stored block
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  // A stored block repeats its length as a one's complement, which the inflater checks. For 35
  // bytes the length is 23 00 and the complement dc ff. The mask is needed because ~ works on len
  // promoted to int.
  out += static_cast<char>(~len & 0xff);
  out += static_cast<char>((~len >> 8) & 0xff);
  out += text;
  // The trailer is the CRC followed by the uncompressed size, and an inflater compares both with
  // what it produced.
  return out + le32(crc) + le32(static_cast<std::uint32_t>(text.size()));
}

// GoogleTest builds a new fixture for every test, so no pending handler or stopped state of the
// context carries over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;  // outlives the clients made in each test
};

TEST_F(ClientTest, RelaysStatusAndBodyAndSendsItsOwnHeaders) {
  TestServer server([](const Seen& s, Exchange& ex) {
    // The path carries the status to answer with: "/404" loses its slash and becomes 404.
    int status = std::stoi(s.target.substr(1));
    ex.Write(Answer(status, s.method + " " + s.target));
  });
  CurlClient client(CurlClientOptions{});
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/200", 200}, {"POST", "/201", 201}, {"GET", "/404", 404}, {"POST", "/503", 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.path);
    auto r = SendOnce(ioc_, client,
                      ClientRequest{c.method, server.Url(c.path), {{"X-Test", "one two"}}});
    ASSERT_TRUE(r);
    // A 404 or 503 is still an answer; an error here would mean that the exchange itself failed.
    // The message after << is evaluated only when the assertion fails, so error() is not touched
    // on success.
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->body, std::string(c.method) + " " + c.path);
    EXPECT_FALSE((*r)->body_error);
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + s.target);
    EXPECT_EQ(s.Get("x-test"), "one two");
    EXPECT_EQ(s.Get("user-agent"), "scopegate");
    EXPECT_EQ(s.Get("accept-encoding"), "gzip");
    EXPECT_EQ(s.Get("host"), "127.0.0.1:" + std::to_string(server.port()));
    // libcurl adds an Accept field by default, and a form Content-Type to a POST with data, so
    // their absence shows that the client suppresses what the caller did not ask for.
    EXPECT_FALSE(s.Has("content-type"));
    EXPECT_FALSE(s.Has("accept"));
    EXPECT_EQ(s.body, "");
    // A POST without a body still declares a length of 0, so the server knows that nothing follows
    // the head.
    if (s.method == "POST") {
      EXPECT_EQ(s.Get("content-length"), "0");
    }
    // One kept-alive connection serves every exchange in turn.
    EXPECT_EQ(s.connection, 0);
  }
}

TEST_F(ClientTest, RejectsHeaderThatWouldSplitTheRequest) {
  TestServer server([](const Seen&, Exchange& ex) { ex.Write(Answer(200, "")); });
  CurlClient client(CurlClientOptions{});
  // Written out unchanged, this value would end its own line after "t" and add a second field,
  // X-Evil, to the request.
  auto r = SendOnce(ioc_, client, Get(server.Url("/"), {{"X-Auth-Token", "t\r\nX-Evil: 1"}}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(r->error().message(), HasSubstr("invalid header field \"X-Auth-Token\""));
  // The refusal has to come before anything is sent, so the server must have recorded no request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ClientTest, InflatesGzipAnswer) {
  const std::string text = "{\"status\":\"success\",\"data\":[1,2,3]}";
  // The handler reads text by reference, so text is declared before the server and outlives it.
  TestServer server([&](const Seen&, Exchange& ex) {
    ex.Write(Answer(200, Gzip(text), {{"Content-Encoding", "gzip"}}));
  });
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client, Get(server.Url("/")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, text);
}

TEST_F(ClientTest, RedirectMethodFollowsStatus) {
  // /r/<status> redirects to /final, which answers with the method it got.
  TestServer server([](const Seen& s, Exchange& ex) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (s.target.rfind("/r/", 0) == 0) {
      ex.Write(Answer(std::stoi(s.target.substr(3)), "moved", {{"Location", "/final"}}));
    } else {
      ex.Write(Answer(200, s.method));
    }
  });
  CurlClient client(CurlClientOptions{});
  // 301, 302 and 303 turn a POST into a GET, while 307 and 308 repeat the method. A GET stays a
  // GET.
  struct Case {
    const char* method;
    int status;
    const char* final_method;
  } cases[] = {{"POST", 301, "GET"},  {"POST", 302, "GET"},  {"POST", 303, "GET"},
               {"POST", 307, "POST"}, {"POST", 308, "POST"}, {"GET", 307, "GET"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    std::string first = server.Url("/r/" + std::to_string(c.status));
    auto r = SendOnce(ioc_, client, ClientRequest{c.method, first, {}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->status, 200);
    EXPECT_EQ((*r)->body, c.final_method);
    // Sends run one after another, so the last recorded request is the second hop of the current
    // case.
    Seen last = server.Requests().back();
    EXPECT_EQ(last.target, "/final");
    EXPECT_EQ(last.Get("referer"), first);
  }
}

TEST_F(ClientTest, CredentialsStayOffOtherHostsForTheRestOfTheChain) {
  // 127.0.0.1 -> localhost (another host) -> localhost again -> final answer.
  unsigned short port = 0;
  // The handler needs the server's own port, which is known only once the server exists. It
  // therefore captures the variable by reference, and port is filled in before the first request
  // is sent.
  TestServer server([&port](const Seen& s, Exchange& ex) {
    // Both names reach the same server, but the client compares host names, so one server can play
    // two hosts.
    std::string other = "http://localhost:" + std::to_string(port);
    if (s.target == "/start") {
      ex.Write(Answer(302, "", {{"Location", other + "/hop"}}));
    } else if (s.target == "/hop") {
      // A relative Location resolves against the current URL, so /end stays on localhost. This hop
      // changes no host, yet the credentials dropped one hop earlier must not come back.
      ex.Write(Answer(307, "", {{"Location", "/end"}}));
    } else {
      ex.Write(Answer(200, "done"));
    }
  });
  port = server.port();
  CurlClientOptions options;
  // The spelling differs on purpose from the headers below ("COOKIE" against "Cookie"), since
  // field names match without regard to case.
  options.credential_headers = {"x-auth-token", "X-Subject-Token", "Authorization", "COOKIE"};
  CurlClient client(options);
  std::vector<ClientHeader> headers = {{"X-Auth-Token", "secret"},
                                       {"X-Subject-Token", "secret"},
                                       {"Authorization", "Bearer secret"},
                                       {"Cookie", "session=abc"},
                                       {"X-Custom", "kept"}};
  auto r = SendOnce(ioc_, client, Get(server.Url("/start"), headers));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, "done");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Get("x-auth-token"), "secret");
  EXPECT_EQ(seen[0].Get("cookie"), "session=abc");
  // Requests 1 and 2 are the two sent to localhost; request 0 went to the original host and
  // carried the credentials.
  for (int i : {1, 2}) {
    SCOPED_TRACE(seen[i].target);
    for (const char* name : {"x-auth-token", "x-subject-token", "authorization", "cookie"}) {
      EXPECT_FALSE(seen[i].Has(name)) << name;
    }
    EXPECT_EQ(seen[i].Get("x-custom"), "kept");
  }
  EXPECT_EQ(seen[1].Get("referer"), server.Url("/start"));
  // The Referer follows the chain: the third request names the localhost URL that redirected it,
  // not the first URL.
  EXPECT_EQ(seen[2].Get("referer"), server.Url("/hop", "localhost"));
}

TEST_F(ClientTest, CredentialsFollowRedirectWithinTheSameHost) {
  TestServer server([](const Seen& s, Exchange& ex) {
    if (s.target == "/a") {
      ex.Write(Answer(301, "", {{"Location", "/b"}}));
    } else {
      // The last hop echoes both fields, so the answer's body shows whether they survived the
      // redirect.
      ex.Write(Answer(200, s.Get("x-auth-token") + "|" + s.Get("x-subject-token")));
    }
  });
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client,
                    Get(server.Url("/a"), {{"X-Auth-Token", "tok"}, {"X-Subject-Token", "tok"}}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, "tok|tok");
}

// A POST body is sent as given; a redirect that turns the request into a GET drops it, and a
// 307 keeps it only while the chain stays on the host it was meant for (it may hold a secret).
TEST_F(ClientTest, PostBodyGoesOnlyWhereTheMethodAndTheHostKeepIt) {
  // Set after the server is built and before the first send, because the handler builds the other
  // host's URL from it.
  unsigned short port = 0;
  TestServer server([&port](const Seen& s, Exchange& ex) {
    std::string other = "http://localhost:" + std::to_string(port);
    if (s.target == "/303") {
      ex.Write(Answer(303, "", {{"Location", "/final"}}));
    } else if (s.target == "/307") {
      ex.Write(Answer(307, "", {{"Location", "/final"}}));
    } else if (s.target == "/307-away") {
      ex.Write(Answer(307, "", {{"Location", other + "/final"}}));
    } else {
      ex.Write(Answer(200, s.method + " " + s.body));
    }
  });
  port = server.port();
  CurlClient client(CurlClientOptions{});
  // The answer is the method, a space and the body received. "GET " therefore means that the 303
  // dropped both the POST and its body, and "POST " that the 307 to another host kept the method
  // but sent no body.
  struct Case {
    const char* path;
    const char* answer;
  } cases[] = {{"/final", "POST {\"secret\":\"s\"}"},
               {"/303", "GET "},
               {"/307", "POST {\"secret\":\"s\"}"},
               {"/307-away", "POST "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientRequest request{"POST", server.Url(c.path), {{"Content-Type", "application/json"}}};
    request.body = "{\"secret\":\"s\"}";
    auto r = SendOnce(ioc_, client, std::move(request));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->body, c.answer);
    // Content-Type is not a credential here and reaches the last hop even when the body it
    // described was dropped.
    EXPECT_EQ(server.Requests().back().Get("content-type"), "application/json");
  }
}

TEST_F(ClientTest, RedirectChainEndings) {
  // /loop/<n> redirects to /loop/<n+1> for ever; /bare is a redirect without Location.
  TestServer server([](const Seen& s, Exchange& ex) {
    if (s.target == "/bare") {
      ex.Write(Answer(302, "no location"));
      return;
    }
    // Skips the six characters of "/loop/", so "/loop/7" gives 7 and redirects to "/loop/8".
    int n = std::stoi(s.target.substr(6));
    ex.Write(Answer(302, "", {{"Location", "/loop/" + std::to_string(n + 1)}}));
  });
  CurlClient client(CurlClientOptions{});

  auto r = SendOnce(ioc_, client, Get(server.Url("/loop/0")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Requests go to /loop/0 up to /loop/9. The tenth answer points to /loop/10, which the error
  // names although it is never requested.
  EXPECT_EQ(r->error().message(),
            "Get \"" + server.Url("/loop/10") + "\": stopped after 10 redirects");
  EXPECT_TRUE(r->error().IsLimit());
  // Counted before the next send, because the server's record keeps growing for the whole test.
  EXPECT_EQ(server.Requests().size(), 10u);

  // A 302 turns the POST into a GET after the first hop, but the error still begins with "Post":
  // it names the method the caller asked for.
  r = SendOnce(ioc_, client, ClientRequest{"POST", server.Url("/loop/0"), {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().message(),
            "Post \"" + server.Url("/loop/10") + "\": stopped after 10 redirects");

  r = SendOnce(ioc_, client, Get(server.Url("/bare")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  // A redirect status without Location leaves nowhere to go, so it is returned as the final answer
  // with its body.
  EXPECT_EQ((*r)->status, 302);
  EXPECT_EQ((*r)->body, "no location");
}

TEST_F(ClientTest, ExchangeTimeLimitEndsAnUnansweredRequest) {
  // The handler holds the connection open without answering for far longer than the client's 300
  // ms, so it is the client's limit that ends the exchange.
  TestServer server([](const Seen&, Exchange& ex) { ex.WaitForClose(10s); });
  CurlClientOptions options;
  options.exchange_timeout = 300ms;
  CurlClient client(options);
  auto r = SendOnce(ioc_, client, Get(server.Url("/silent")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(r->error().message(), StartsWith("Get \"" + server.Url("/silent") + "\": "));
  EXPECT_THAT(r->error().message(), HasSubstr("timed out"));
  EXPECT_TRUE(r->error().IsTimeout()) << r->error().message();
}

TEST_F(ClientTest, ExchangeTimeLimitCoversEveryRedirectHop) {
  // Each hop alone fits the limit; the two together do not.
  TestServer server([](const Seen& s, Exchange& ex) {
    std::this_thread::sleep_for(400ms);
    if (s.target == "/first") {
      ex.Write(Answer(302, "", {{"Location", "/second"}}));
    } else {
      ex.Write(Answer(200, "late"));
    }
  });
  CurlClientOptions options;
  // The first hop uses 400 ms of the 650, leaving about 250 for a second hop that needs 400. A
  // limit restarted at each hop would let the exchange succeed.
  options.exchange_timeout = 650ms;
  CurlClient client(options);
  auto r = SendOnce(ioc_, client, Get(server.Url("/first")));
  ASSERT_TRUE(r);
  // The body is read only when the expectation fails, which is the case in which r holds an
  // answer.
  EXPECT_FALSE(r->has_value()) << (*r)->body;
  // The error names the hop that was under way when time ran out, not the URL first asked for.
  EXPECT_THAT(r->error().message(), StartsWith("Get \"" + server.Url("/second") + "\": "));
}

TEST_F(ClientTest, BodyCutShortByTheTimeLimitIsReturnedWithItsError) {
  TestServer server([](const Seen&, Exchange& ex) {
    // Promises 100 bytes and sends 5, so the client has a complete head and is still waiting for
    // the body when the limit strikes.
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
    ex.WaitForClose(10s);
  });
  CurlClientOptions options;
  options.exchange_timeout = 300ms;
  CurlClient client(options);
  auto r = SendOnce(ioc_, client, Get(server.Url("/")));
  ASSERT_TRUE(r);
  // Once the head has arrived, a timeout no longer fails the whole send: the status and the bytes
  // received are kept, and the failure goes into body_error.
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->body, "hello");
  ASSERT_TRUE((*r)->body_error);
  EXPECT_THAT((*r)->body_error->message(), HasSubstr("timed out"));
}

TEST_F(ClientTest, BodyBrokenOffIsReturnedWithItsError) {
  // The connection ends (WaitForClose gives up at once) 93 bytes short.
  TestServer server([](const Seen&, Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    ex.WaitForClose(0ms);
  });
  CurlClient client(CurlClientOptions{});
  auto r = SendOnce(ioc_, client, Get(server.Url("/")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((*r)->body, "partial");
  EXPECT_TRUE((*r)->body_error);
}

TEST_F(ClientTest, BodyOnlyFor200) {
  TestServer server([](const Seen& s, Exchange& ex) {
    if (s.target == "/moved") {
      ex.Write(Answer(302, "", {{"Location", "/200"}}));
      return;
    }
    ex.Write(Answer(std::stoi(s.target.substr(1)), "body of " + s.target));
  });
  CurlClientOptions options;
  // With this option the status is still reported for other answers, but their bodies come back
  // empty.
  options.body_only_for_200 = true;
  CurlClient client(options);
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {{"/200", 200, "body of /200"},
               {"/401", 401, ""},
               {"/503", 503, ""},
               {"/moved", 200, "body of /200"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = SendOnce(ioc_, client, Get(server.Url(c.path)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->body, c.body);
    // A body left out by the option is not a failure, so body_error stays unset.
    EXPECT_FALSE((*r)->body_error);
  }
  // A request may name another status whose body it wants (an answer 201 Created); then
  // 200's body is cut off like any other.
  for (const Case& c : {Case{"/201", 201, "body of /201"}, Case{"/200", 200, ""}}) {
    SCOPED_TRACE(std::string("body_status 201 ") + c.path);
    ClientRequest request = Get(server.Url(c.path));
    // The request's own choice replaces 200 as the wanted status for this one send; the client's
    // options stay as they were.
    request.body_status = 201;
    auto r = SendOnce(ioc_, client, std::move(request));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->body, c.body);
  }
}

// A server whose /slow requests are never answered; it tells when it has one and when the
// client has closed that connection.
struct SlowServer {
  // Both signals are declared before the server, so they exist before its handler can run and are
  // destroyed after it.
  Signal got_request;
  Signal closed;
  TestServer server{[this](const Seen&, Exchange& ex) {
    got_request.Notify();
    // WaitForClose tells a close by the client from its own 10 s running out; only the former sets
    // closed.
    if (ex.WaitForClose(10s)) closed.Notify();
  }};
};

TEST_F(ClientTest, CancelledSendClosesTheUpstreamConnection) {
  // Declared before the client, so the client is destroyed first and the server is still there
  // while it goes.
  SlowServer slow;
  CurlClient client(CurlClientOptions{});
  asio::cancellation_signal cancel;
  std::optional<Result<ClientAnswer>> out;
  asio::co_spawn(ioc_, client.Send(Get(slow.server.Url("/slow"))),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&out](std::exception_ptr e, Result<ClientAnswer> r) {
                                                // An exception would leave out empty and fail the
                                                // assertion below: cancellation has to arrive as an
                                                // error Result, not be thrown.
                                                if (!e) out = std::move(r);
                                              }));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the server holds the request, so that the cancellation hits a transfer in progress
  // and not one that has yet to start.
  while (!slow.got_request.IsSet() && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_for(10ms);
  }
  ASSERT_TRUE(slow.got_request.IsSet());
  // Emitted between two run_for calls on the thread that runs the context, so no handler is
  // running at that moment; a cancellation_signal is not meant for concurrent use.
  cancel.emit(asio::cancellation_type::terminal);
  while (!out && std::chrono::steady_clock::now() < deadline) ioc_.run_for(10ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "Get \"" + slow.server.Url("/slow") + "\": context canceled");
  EXPECT_TRUE(out->error().IsCancelled());
  // The server notices the close on its own side, possibly after the client has reported its
  // result, hence the wait.
  EXPECT_TRUE(slow.closed.WaitFor(5s));
}

TEST_F(ClientTest, RaceWithAnotherAwaitableAbandonsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  SlowServer slow;
  CurlClient client(CurlClientOptions{});
  std::optional<std::size_t> winner;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that stays alive while ioc_ is pumped.
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The operator || cancels the loser and completes once both sides have ended. An error Result
    // from Send is a normal completion, so a send that failed early would win with index 0.
    auto result = co_await (client.Send(Get(slow.server.Url("/slow"))) ||
                            timer.async_wait(asio::use_awaitable));
    winner = result.index();
  };
  asio::co_spawn(ioc_, race(), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!winner && std::chrono::steady_clock::now() < deadline) ioc_.run_for(10ms);
  ASSERT_TRUE(winner);
  // Index 1 is the timer, the second operand.
  EXPECT_EQ(*winner, 1u);
  EXPECT_TRUE(slow.got_request.IsSet());
  EXPECT_TRUE(slow.closed.WaitFor(5s));
}

TEST_F(ClientTest, ConcurrentSendsResumeOnTheCallersThreads) {
  TestServer server([](const Seen& s, Exchange& ex) { ex.Write(Answer(200, s.target)); });
  CurlClient client(CurlClientOptions{});
  constexpr int kSends = 40;
  // Atomic because two threads run ioc_ and coroutines may resume on either of them.
  std::atomic<int> right{0}, on_own_thread{0}, ended{0};
  for (int i = 0; i < kSends; ++i) {
    // The lambda itself is handed to co_spawn, which keeps it for as long as the coroutine runs;
    // that makes a temporary with a captured i valid here. i is copied because the loop goes on
    // changing it.
    asio::co_spawn(
        ioc_,
        [&, i]() -> asio::awaitable<void> {
          std::string path = "/" + std::to_string(i);
          Result<ClientAnswer> r = co_await client.Send(Get(server.Url(path)));
          // Each server answer repeats its own path, so a match shows that concurrent transfers
          // did not get each other's results.
          if (r && r->body == path) ++right;
          // True only on a thread currently running ioc_; a coroutine resumed directly on a thread
          // of the client's own would not be counted.
          if (ioc_.get_executor().running_in_this_thread()) ++on_own_thread;
          // Incremented last, so once ended reaches 40 the other two counters are final.
          ++ended;
        },
        asio::detached);
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  std::thread second([&] {
    while (ended < kSends && std::chrono::steady_clock::now() < deadline) ioc_.run_for(20ms);
  });
  while (ended < kSends && std::chrono::steady_clock::now() < deadline) ioc_.run_for(20ms);
  // Joined before the counters are compared and before the locals used by that thread go away.
  second.join();
  EXPECT_EQ(ended, kSends);
  EXPECT_EQ(right, kSends);
  EXPECT_EQ(on_own_thread, kSends);
}

TEST_F(ClientTest, DestroyedClientEndsItsTransfersOnce) {
  SlowServer slow;
  // Held by pointer so that the client can be destroyed in the middle of the test, while its
  // transfer is under way.
  auto client = std::make_unique<CurlClient>(CurlClientOptions{});
  int completions = 0;
  std::optional<Result<ClientAnswer>> out;
  asio::co_spawn(ioc_, client->Send(Get(slow.server.Url("/slow"))),
                 [&](std::exception_ptr e, Result<ClientAnswer> r) {
                   // Counted before the exception check, so that any second completion shows up,
                   // whatever its outcome.
                   ++completions;
                   if (!e) out = std::move(r);
                 });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!slow.got_request.IsSet() && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_for(10ms);
  }
  ASSERT_TRUE(slow.got_request.IsSet());
  client.reset();
  // A context that ran out of work is stopped, and run_for would then return without running
  // anything.
  ioc_.restart();
  // Runs for up to 200 ms rather than until the first completion, which leaves room for a wrong
  // second one to appear.
  ioc_.run_for(200ms);
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_THAT(out->error().message(), HasSubstr("shut down"));
  EXPECT_TRUE(slow.closed.WaitFor(5s));
}

TEST_F(ClientTest, UnreadableUrlAndRefusedConnectionFail) {
  CurlClient client(CurlClientOptions{});
  // The port is not a number, so the URL cannot be read; the error still quotes it exactly as
  // given.
  auto r = SendOnce(ioc_, client, Get("http://127.0.0.1:x/"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(r->error().message(), StartsWith("Get \"http://127.0.0.1:x/\": "));
  EXPECT_TRUE(r->error().IsInvalid()) << r->error().message();

  // A port that was just free: nothing listens there.
  unsigned short port;
  {
    // This server exists only to obtain a port number; leaving the block destroys it and gives the
    // port up.
    TestServer gone([](const Seen&, Exchange&) {});
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r = SendOnce(ioc_, client, ClientRequest{"POST", url, {}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(r->error().message(), StartsWith("Post \"" + url + "\": "));
  // A refused connection is classed as a connect failure, apart from the invalid URL above.
  EXPECT_TRUE(r->error().IsConnect()) << r->error().message();
}

}  // namespace
}  // namespace platform
