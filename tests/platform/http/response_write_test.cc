// Complete answers written without Beast's serializer: the head must read
// exactly as Beast writes it, and an answer the socket cannot take at once must
// still arrive whole.

#include "platform/http/response_write.h"
#include "platform/net/write_now.h"

#include <sys/socket.h>

#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Whole answers of several shapes, as Beast's serializer writes them and as
// AppendHead followed by the body does.
TEST(ResponseHeadTest, ReadsAsBeastWritesIt) {
  struct Case {
    unsigned status;
    unsigned version;
    std::string reason;  // "" for the code's standard phrase
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, 11, "", {{"Content-Type", "application/json"}}, R"({"status":"success"})"},
      {404, 10, "", {{"Connection", "keep-alive"}, {"X-Empty", ""}}, "not found\n"},
      {599, 11, "Custom Reason", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, ""},
      {422, 11, "", {}, "x"},
      {100, 11, "", {}, ""},
  };
  for (const Case& c : cases) {
    HttpResponse res{static_cast<http::status>(c.status), c.version};
    if (!c.reason.empty()) res.reason(c.reason);
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    res.body() = c.body;
    if (c.status >= 200) res.prepare_payload();

    std::ostringstream beast;
    beast << res;
    std::string ours;
    AppendHead(res, &ours);
    ours += res.body();
    EXPECT_EQ(ours, beast.str()) << "status " << c.status;
  }
}

// The head written straight from a handler's answer equals what Beast's serializer writes
// once the answer is framed the Beast way (version, keep_alive, prepare_payload), for every
// version, keep-alive decision and shape of answer that FramedByServer takes.
TEST(ResponseHeadTest, FramedHeadReadsAsBeastFramesAndWritesIt) {
  struct Case {
    unsigned status;
    unsigned version;  // the answer's own, before the server frames it
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, 11, "", {{"Content-Type", "application/json"}}, R"({"status":"success"})"},
      {200, 11, "", {{"Content-Type", "application/json"}, {"Content-Length", "20"}}, "{}"},
      {200,
       11,
       "",
       {{"Content-Type", "application/json"},
        {"Content-Length", "2"},
        {"Content-Encoding", "gzip"},
        {"Vary", "Accept-Encoding"}},
       "\x1f\x8b"},
      {404, 10, "", {{"X-Empty", ""}, {"content-length", "7"}, {"X-A", "1"}}, "not found\n"},
      {599, 11, "Custom Reason", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, ""},
      {401, 11, "", {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Basic x"}}, ""},
      {204, 11, "", {{"X-B", "2"}}, ""},
      {304, 10, "", {}, ""},
      {429, 11, "", {{"Retry-After", "1"}}, std::string(300, 'r')},
  };
  for (const Case& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep : {false, true}) {
        HttpResponse res{static_cast<http::status>(c.status), c.version};
        if (!c.reason.empty()) res.reason(c.reason);
        for (const auto& [name, value] : c.fields) res.insert(name, value);
        res.body() = c.body;
        ASSERT_TRUE(FramedByServer(res));

        std::string ours;
        AppendFramedHead(res, version, keep, res.body().size(), &ours);
        ours += res.body();

        HttpResponse framed = res;
        framed.version(version);
        framed.keep_alive(keep);
        framed.prepare_payload();
        std::ostringstream beast;
        beast << framed;
        EXPECT_EQ(ours, beast.str())
            << "status " << c.status << " HTTP/" << version << " keep-alive " << keep;
        // The answer itself is left as the handler made it.
        EXPECT_EQ(res.version(), c.version);
        EXPECT_EQ(std::distance(res.begin(), res.end()), static_cast<long>(c.fields.size()));
      }
    }
  }
}

// An answer with framing fields of its own is left to Beast's framing.
TEST(ResponseHeadTest, FramingFieldsOfTheAnswerTakeItOffTheDirectPath) {
  for (const char* name : {"Connection", "connection", "Transfer-Encoding", "TRANSFER-ENCODING"}) {
    HttpResponse res{http::status::ok, 11};
    res.insert("Content-Type", "text/plain");
    res.insert(name, "x");
    EXPECT_FALSE(FramedByServer(res)) << name;
  }
  HttpResponse plain{http::status::ok, 11};
  plain.insert("Content-Length", "3");
  plain.insert("Keep-Alive", "timeout=5");
  EXPECT_TRUE(FramedByServer(plain));
}

TEST(ResponseWriteTest, UnwrittenSkipsWhatWentOut) {
  const std::string head = "HEAD!";
  const std::string body = "bodybod";
  const ResponsePieces pieces{asio::buffer(head), asio::buffer(body)};
  struct Case {
    size_t written, head_left, body_left;
  };
  for (const Case& c :
       {Case{0, 5, 7}, Case{3, 2, 7}, Case{5, 0, 7}, Case{9, 0, 3}, Case{12, 0, 0}}) {
    const ResponsePieces rest = Unwritten(pieces, c.written);
    EXPECT_EQ(rest[0].size(), c.head_left) << c.written;
    EXPECT_EQ(rest[1].size(), c.body_left) << c.written;
    if (c.body_left != 0) {
      EXPECT_EQ(static_cast<const char*>(rest[1].data()) + rest[1].size(),
                body.data() + body.size());
    }
  }
}

// A connected pair on loopback: `ours` is the writing side.
struct Pair {
  asio::io_context ioc;
  tcp::socket ours{ioc};
  tcp::socket peer{ioc};

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
};

// More than the socket takes: the first part goes out at once, the rest through an
// asynchronous write, and the peer reads the answer whole and in order.
TEST(ResponseWriteTest, AnswerLargerThanTheSocketTakesArrivesWhole) {
  Pair p;
  p.ours.set_option(asio::socket_base::send_buffer_size(4096));
  p.ours.non_blocking(true);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n";
  std::string body(4 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const ResponsePieces answer{asio::buffer(head), asio::buffer(body)};

  boost::system::error_code ec;
  const size_t written = WriteNow(p.ours, answer, &ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(written, 0u);
  ASSERT_LT(written, head.size() + body.size()) << "the socket took everything at once";

  std::string received(head.size() + body.size(), '\0');
  std::thread reader([&] {
    boost::system::error_code rec;
    asio::read(p.peer, asio::buffer(received), rec);
  });
  boost::system::error_code wec;
  asio::co_spawn(
      p.ioc,
      [&]() -> asio::awaitable<void> {
        std::tie(wec, std::ignore) = co_await asio::async_write(
            p.ours, Unwritten(answer, written), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  p.ioc.run();
  reader.join();
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_TRUE(received == head + body) << "the answer arrived changed";
}

// A socket that is full, or not in non-blocking mode, is left to the asynchronous write;
// a failed one says so.
TEST(ResponseWriteTest, WriteNowLeavesWhatItCannotWriteWithoutWaiting) {
  const std::string text(64, 'x');
  const ResponsePieces answer{asio::buffer(text), asio::const_buffer()};
  boost::system::error_code ec;
  {
    Pair p;  // blocking mode: nothing written here
    EXPECT_EQ(WriteNow(p.ours, answer, &ec), 0u);
    EXPECT_FALSE(ec);
  }
  {
    Pair p;
    p.ours.set_option(asio::socket_base::send_buffer_size(4096));
    p.ours.non_blocking(true);
    // Written until the socket and the peer's window take no more (nobody reads).
    const std::string big(1 << 20, 'y');
    size_t rounds = 0;
    while (WriteNow(p.ours, ResponsePieces{asio::buffer(big), asio::const_buffer()}, &ec) != 0) {
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_LT(++rounds, 1000u) << "the socket never filled";
    }
    EXPECT_FALSE(ec) << "a full socket is not a failure: " << ec.message();
    EXPECT_EQ(WriteNow(p.ours, answer, &ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
  }
  {
    Pair p;
    p.ours.non_blocking(true);
    ::shutdown(p.ours.native_handle(), SHUT_WR);
    EXPECT_EQ(WriteNow(p.ours, answer, &ec), 0u);
    EXPECT_TRUE(ec) << "a write after shutdown must fail";
  }
}

}  // namespace
}  // namespace platform
