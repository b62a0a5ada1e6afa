#include "platform/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/router.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
constexpr uint64_t kOptionsBodyLimit = 4096;
// PeerClosed stops reading once this much unread input is buffered.
constexpr size_t kPeerWatchLimit = size_t{2} << 20;
// After refusing a request, input is drained this long so that the answer is
// not lost to a reset caused by unread data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadSize = 64 * 1024;

// Error texts follow the C library's messages with a lower-case first letter
// ("address already in use").
std::string ErrorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] += 'a' - 'A';
  return m;
}

asio::awaitable<void> WaitUntilCancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

// Parse errors of the request itself, as opposed to the connection ending.
bool IsBadRequest(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Accept failures that pass: the process is out of descriptors or memory for
// a moment, or one connection died before it was accepted.
bool IsTransientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void SetConnectionOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Probe an idle peer every 15 s so that a vanished caller is noticed.
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Splits "host:port" as the listen address is written; "[v6]:port" allowed.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port,
                   std::string& err) {
  if (address.empty()) {
    host.clear();
    port = "80";
    return true;
  }
  size_t colon;
  if (address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) {
      err = "missing ']' in address";
      return false;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      err = "missing port in address";
      return false;
    }
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) {
      err = "missing port in address";
      return false;
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      err = "too many colons in address";
      return false;
    }
  }
  port = address.substr(colon + 1);
  return true;
}

// False for a port written as a decimal number outside 0..65535. The resolver
// would take such a number modulo 2^16 ("99999" binds 34463, "65536" an
// ephemeral port), so the server would listen where nobody asked it to. A
// port that is not a number is a service name, which the resolver judges.
bool PortInRange(std::string_view port) {
  std::string_view digits = port;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return true;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (negative) return digits == "0";
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

std::string EndpointText(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  const std::string p = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + a + "]:" + p : a + ":" + p;
}

}  // namespace

// The state one connection's requests share: its socket and the input read
// but not yet parsed.
struct ServerConnection {
  explicit ServerConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  bool peer_closed = false;
};

bool RequestContext::peer_closed() const { return conn_ && conn_->peer_closed; }

bool RequestContext::PollPeerClosed() {
  if (!conn_) return false;
  ServerConnection& c = *conn_;
  // Every operation on this socket is asynchronous and none is pending, so the
  // non-blocking mode is switched on for these reads only.
  error_code ec;
  c.socket.non_blocking(true, ec);
  if (ec) return c.peer_closed;
  while (!c.peer_closed && c.buffer.size() < kPeerWatchLimit) {
    const size_t n = c.socket.read_some(c.buffer.prepare(kReadSize), ec);
    c.buffer.commit(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec && ec != asio::error::interrupted) c.peer_closed = true;
  }
  error_code ignored;
  c.socket.non_blocking(false, ignored);
  return c.peer_closed;
}

asio::awaitable<void> RequestContext::PeerClosed() {
  // A cancellation ends the wait quietly; the caller learns of it from the
  // operator it raced us with.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!conn_) {
    co_await WaitUntilCancelled();
    co_return;
  }
  ServerConnection& c = *conn_;
  while (!c.peer_closed) {
    if (c.buffer.size() >= kPeerWatchLimit) {
      co_await WaitUntilCancelled();
      co_return;
    }
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    c.buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) c.peer_closed = true;
    // Data arrived just as we were cancelled: a new read would not see the
    // cancellation, so stop here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

HttpServer::HttpServer(const Router& router, unsigned threads)
    : router_(router),
      threads_(std::max(threads, 1u)),
      ioc_(static_cast<int>(threads_)),
      acceptor_(ioc_) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::Listen(const std::string& address) {
  std::string host, port, err;
  if (!SplitHostPort(address, host, port, err)) {
    return "listen tcp: address " + address + ": " + err;
  }
  if (!PortInRange(port)) return "listen tcp: address " + port + ": invalid port";
  tcp::endpoint ep;
  error_code ec;
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  }
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return "listen tcp: lookup " + (host.empty() ? port : host) + ": " + ErrorText(ec);
  }
  ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  listen_text_ = host.empty() ? ":" + std::to_string(ep.port()) : EndpointText(ep);
  const std::string prefix = "listen tcp " + listen_text_ + ": ";

  acceptor_.open(ep.protocol(), ec);
  if (ec) return prefix + "socket: " + ErrorText(ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (host.empty() && ep.address().is_v6()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return prefix + "bind: " + ErrorText(ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return prefix + "listen: " + ErrorText(ec);
  }
  return "";
}

uint16_t HttpServer::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

std::string HttpServer::Run() {
  asio::co_spawn(ioc_, Accept(), [](std::exception_ptr) {});
  auto run = [this] {
    // A completion handler that throws must not end serving.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads_ - 1);
  for (unsigned i = 1; i < threads_; ++i) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  return accept_error_;
}

void HttpServer::Stop() { ioc_.stop(); }

asio::awaitable<void> HttpServer::Accept() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, accepted] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
    if (ec) {
      if (!IsTransientAcceptError(ec)) {
        accept_error_ = "accept tcp " + listen_text_ + ": " + ErrorText(ec);
        ioc_.stop();
        co_return;
      }
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      asio::steady_timer timer(ioc_, backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    tcp::socket socket(std::move(accepted));  // executor: the connection's strand
    SetConnectionOptions(socket);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session(std::move(socket)), [](std::exception_ptr) {});
  }
}

namespace {

// Closes the sending side, then reads and drops input for a short while so
// that what was just written reaches the peer before the socket closes.
asio::awaitable<void> LingeringClose(ServerConnection& c) {
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&c]() -> asio::awaitable<void> {
    char sink[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(kTuple));
}

// Answers a request the server refuses before routing, then closes.
asio::awaitable<void> Refuse(ServerConnection& c, http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body().assign(text);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(c.socket, res, kTuple);
  if (!ec) co_await LingeringClose(c);
}

// Feeds `parser` from the connection until the header (header_only) or the
// whole message is parsed. Unparsed input stays in the connection's buffer.
// Returns http::error::end_of_stream when the connection ends before a
// request starts, and http::error::header_limit for a header line that Beast
// cannot hold (a field over 64 KiB), which it reports by throwing.
asio::awaitable<error_code> ReadRequest(ServerConnection& c,
                                        http::request_parser<http::string_body>& parser,
                                        bool header_only) {
  // Beast's own header limit only bounds buffering: it lets a header through
  // that ends in the read that crosses the limit. The exact check is ours.
  size_t header_bytes = 0;
  for (;;) {
    error_code ec;
    if (c.buffer.size() != 0) {
      size_t used = 0;
      try {
        used = parser.put(c.buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return http::error::header_limit;
      }
      c.buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (header_only) {
        header_bytes += used;
        if (header_bytes > kHeaderLimit) co_return http::error::header_limit;
        if (parser.is_header_done()) co_return error_code{};
      } else if (parser.is_done()) {
        co_return error_code{};
      }
      if (!ec && used > 0) continue;
    }
    auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    c.buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(http::error::partial_message);
    }
    if (rec) co_return rec;
  }
}

bool BodyForbidden(http::status s) {
  return http::to_status_class(s) == http::status_class::informational ||
         s == http::status::no_content || s == http::status::not_modified;
}

}  // namespace

asio::awaitable<void> HttpServer::Session(tcp::socket socket) {
  ServerConnection conn(std::move(socket));
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const error_code ec = co_await ReadRequest(conn, parser, /*header_only=*/true);
    if (ec == http::error::header_limit) {
      co_await Refuse(conn, http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      co_await Refuse(conn, http::status::payload_too_large, "413 Request Entity Too Large");
    } else if (IsBadRequest(ec)) {
      co_await Refuse(conn, http::status::bad_request, "400 Bad Request");
    }
    if (ec) co_return;

    HttpRequest& req = parser.get();
    const size_t hosts = req.count(http::field::host);
    std::optional<RequestContext> ctx = RequestContext::FromTarget(req.target());
    if (!ctx || hosts > 1 || (hosts == 0 && req.version() >= 11)) {
      co_await Refuse(conn, http::status::bad_request, "400 Bad Request");
      co_return;
    }

    // "OPTIONS *" asks about the server, not a resource; a small body is read
    // and dropped, a larger one ends the connection after the answer.
    const bool options_star = req.method() == http::verb::options && req.target() == "*";
    bool close_after = false;
    if (options_star) {
      parser.body_limit(kOptionsBodyLimit);
      if (parser.content_length() && *parser.content_length() > kOptionsBodyLimit) {
        close_after = true;
      }
    }
    if (!parser.is_done() && !close_after) {
      if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
        if (wec) co_return;
      }
      parser.eager(true);
      const error_code rec = co_await ReadRequest(conn, parser, /*header_only=*/false);
      if (rec == http::error::body_limit && options_star) {
        close_after = true;
      } else if (rec == http::error::body_limit) {
        co_await Refuse(conn, http::status::payload_too_large, "413 Request Entity Too Large");
        co_return;
      } else if (IsBadRequest(rec)) {
        co_await Refuse(conn, http::status::bad_request, "400 Bad Request");
        co_return;
      } else if (rec) {
        co_return;
      }
    }

    HttpResponse res;
    if (options_star) {
      res.result(http::status::ok);
    } else {
      ctx->conn_ = &conn;
      bool failed = false;
      try {
        co_await router_.Serve(res, req, *ctx);
      } catch (...) {
        failed = true;
      }
      if (failed) res = HttpResponse{http::status::internal_server_error, 11};
    }

    const bool keep = !close_after && !conn.peer_closed && req.keep_alive() && res.keep_alive();
    res.version(req.version() >= 11 ? 11 : 10);
    res.keep_alive(keep);
    if (BodyForbidden(res.result())) res.body().clear();
    res.prepare_payload();
    error_code wec;
    if (req.method() == http::verb::head) {
      // The answer to HEAD carries the length its body would have, not the body.
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(conn.socket, sr, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(conn.socket, res, kTuple);
    }
    if (wec) co_return;
    if (close_after) {
      co_await LingeringClose(conn);
      co_return;
    }
    if (!keep) {
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

std::string ListenAndServe(const std::string& address, const Router& router, unsigned threads) {
  HttpServer server(router, threads);
  std::string err = server.Listen(address);
  if (!err.empty()) return err;
  err = server.Run();
  return err.empty() ? "http: server stopped" : err;
}

}  // namespace platform
