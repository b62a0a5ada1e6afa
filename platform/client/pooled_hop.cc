// One exchange of the forwarding client, hop by hop: connecting, sending a request, reading
// the answer's head, following redirects, handing https hops to the libcurl client.

#include "platform/client/pooled_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/client/curl_url.h"
#include "platform/client/next_hop.h"
#include "platform/client/pooled_connection.h"
#include "platform/codec/url.h"
#include "platform/net/awaited_read.h"
#include "platform/net/error_text.h"
#include "platform/net/write_now.h"
#include "platform/text/ascii.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = Failure::Kind;

namespace {

constexpr size_t kRedirectBodyLimit = 2048;  // read and dropped to keep a redirect's connection
constexpr uint32_t kHeaderLimit = 64 * 1024;

// A pooled connection idle for longer than this tries the socket for its answer's first read
// (see SendHop).
constexpr auto kAwaitAfterIdleAtMost = std::chrono::seconds(1);

// One step of connecting (`step`, a deferred operation) raced against the connect time limit:
// the first to end cancels the other, and a cancellation through `cancel` ends both.
template <typename Step>
auto WithinLimit(Step step, asio::steady_timer& timer, asio::cancellation_slot cancel) {
  return asio::experimental::make_parallel_group(std::move(step), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), Cancellable(cancel));
}

// What WithinLimit's race ended with: true when the step (named `what` in failures, "lookup"
// or "connect") succeeded, else false with the reason in *error. Whatever stopped the step,
// the time limit included, no connection was made: kConnect, unless it was cancelled.
template <typename Raced>
bool StepDone(const Raced& r, const std::string& where, std::string_view what, Failure* error) {
  if (std::get<0>(r)[0] == 1 && !std::get<3>(r)) {
    *error = Fail(Kind::kConnect, where + ": i/o timeout");
    return false;
  }
  const error_code& ec = std::get<1>(r);
  if (!ec) return true;
  *error = Cancelled(ec)
               ? Fail(Kind::kCancelled, "context canceled")
               : Fail(Kind::kConnect, where + ": " + std::string(what) + ": " + ErrorText(ec));
  return false;
}

}  // namespace

// Where one hop goes: views into the hop's URL and the proxy's.
struct PooledClient::Hop {
  std::string_view method;
  std::string_view url;
  HttpUrl dest;
  HttpUrl via;  // the proxy, when proxied
  bool proxied = false;
  const HttpUrl& Connect() const { return proxied ? via : dest; }
};

// The request of `hop` into *req, whose memory the connection keeps: sized once, then each
// part copied into place.
void PooledClient::WriteRequest(const Hop& hop, std::string* req) {
  constexpr std::string_view kProxied = "http://";
  constexpr std::string_view kVersion = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kOwn = "\r\nUser-Agent: scopegate\r\nAccept-Encoding: gzip\r\n";
  constexpr std::string_view kNoBody = "Content-Length: 0\r\n";
  constexpr std::string_view kEnd = "\r\n";
  const std::string_view absolute = hop.proxied ? hop.dest.authority : std::string_view();
  const std::string_view scheme = hop.proxied ? kProxied : std::string_view();
  const std::string_view length =
      hop.method != "GET" && hop.method != "HEAD" ? kNoBody : std::string_view();
  const std::string_view parts[] = {
      hop.method,         " ",  scheme, absolute, hop.dest.target, kVersion,
      hop.dest.authority, kOwn, length, kEnd};
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  req->resize(size);
  char* at = req->data();
  for (std::string_view part : parts) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
}

asio::awaitable<bool> PooledClient::Connect(PooledConnection& conn, const Hop& hop,
                                            asio::cancellation_slot cancel, Failure* error) {
  const HttpUrl& to = hop.Connect();
  auto ex = co_await asio::this_coro::executor;
  std::string where = "dial tcp " + std::string(to.authority);
  asio::steady_timer timer(ex, options_.connect_timeout);
  std::vector<tcp::endpoint> endpoints;
  error_code aec;
  auto address = asio::ip::make_address(std::string(to.host), aec);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (perr != std::errc() || end != to.port.data() + to.port.size() || port > 65535) {
    *error = Fail(Kind::kInvalid, where + ": invalid port");
    co_return false;
  }
  if (!aec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ex);
    auto resolved = co_await WithinLimit(
        resolver.async_resolve(std::string(to.host), std::string(to.port), asio::deferred), timer,
        cancel);
    if (!StepDone(resolved, where, "lookup", error)) co_return false;
    for (const auto& entry : std::get<2>(resolved)) endpoints.push_back(entry.endpoint());
  }
  auto connected = co_await WithinLimit(asio::async_connect(conn.socket, endpoints, asio::deferred),
                                        timer, cancel);
  if (!StepDone(connected, where, "connect", error)) co_return false;
  opened_.fetch_add(1, std::memory_order_relaxed);
  error_code nbec;
  conn.socket.non_blocking(true, nbec);  // for the immediate write of each request
  int fd = conn.socket.native_handle();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options_.tcp_keepalive.count() > 0) {
    int secs = static_cast<int>(options_.tcp_keepalive.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  conn.key.assign(to.host).append(":").append(to.port);
  co_return true;
}

// Sends one hop and reads its answer's head into `ex`.
asio::awaitable<bool> PooledClient::SendHop(Exchange& ex, const Hop& hop,
                                            asio::cancellation_slot cancel, Failure* error) {
  const HttpUrl& to = hop.Connect();
  // Not inside the conditional below: g++ 12 mishandles the temporaries of a co_await there.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PooledConnection> conn =
        attempt == 0 ? TakeIdle(to.host, to.port, here) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<PooledConnection>(here, &open_);
      if (!co_await Connect(*conn, hop, cancel, error)) co_return false;
    }
    std::string& req = conn->request;
    WriteRequest(hop, &req);
    // A request fits in the socket's buffer: written at once, it needs no trip through the
    // scheduler; what does not fit goes out asynchronously.
    error_code wec;
    const size_t written = WriteNow(conn->socket, asio::buffer(req), &wec);
    if (!wec && written < req.size()) {
      auto [aec, n] = co_await asio::async_write(conn->socket, asio::buffer(req) + written,
                                                 Cancellable(cancel));
      wec = aec;
    }
    if (wec) {
      if (Cancelled(wec)) {
        *error = Fail(Kind::kCancelled, "context canceled");
        co_return false;
      }
      if (reused) continue;  // the upstream closed the idle connection meanwhile
      *error = Fail(ErrorKind(wec), "write: " + ErrorText(wec));
      co_return false;
    }
    conn->parser.Reset(hop.method == "HEAD", kHeaderLimit);
    conn->buffer.clear();
    conn->handed = 0;
    // The answer to a request written just now, in this step, cannot have been reported
    // yet: its first read waits for the report instead of trying the socket in vain. After a
    // write that had to wait, the answer may have come before this step: that read tries
    // first. So does the read on a connection that sat idle a while: the upstream may have
    // closed it meanwhile, and a close already reported is only seen by trying (the reset
    // that answers the request may be lost on the way, and then nothing more is reported).
    const bool recently_used = !reused || IdleClockNow() - conn->idle_since < kAwaitAfterIdleAtMost;
    bool await = written == req.size() && recently_used;
    bool again = false;  // the idle connection was closed meanwhile: once more on a new one
    for (;;) {
      auto space = conn->buffer.prepare(ReadSize(conn->buffer));
      auto [rec, n] =
          co_await conn->socket.async_read_some(AwaitedBuffer{space, await}, Cancellable(cancel));
      await = false;
      if (rec) {
        if (Cancelled(rec)) {
          *error = Fail(Kind::kCancelled, "context canceled");
          co_return false;
        }
        if (reused && conn->buffer.size() == 0) {
          again = true;
          break;
        }
        if (rec == asio::error::eof) {
          *error = Fail(Kind::kReset, "EOF");
        } else {
          *error = Fail(ErrorKind(rec), ErrorText(rec));
        }
        co_return false;
      }
      conn->buffer.commit(n);
      error_code pec;
      const size_t head = conn->parser.PutHead(static_cast<char*>(conn->buffer.data().data()),
                                               conn->buffer.size(), pec);
      if (!pec) {
        conn->handed = head;
        break;
      }
      if (pec != http::error::need_more) {
        *error = Fail(ErrorKind(pec), ErrorText(pec));
        co_return false;
      }
    }
    if (again) continue;
    ex.s_->conn = std::move(conn);
    co_return true;
  }
}

// The final answer's head, taken into `ex`: status, Content-Type, and the reading of its
// body set up. Returns false, with the reason in *error, when the inflater cannot start.
bool PooledClient::TakeHead(Exchange& ex, std::string_view method, Failure* error) {
  ex.s_->encoded_length.reset();
  PooledConnection& c = *ex.s_->conn;
  const AnswerParser& p = c.parser;
  ex.s_->status = p.status();
  // Kept by the connection: the head's bytes are overwritten by the body's next read.
  c.content_type.assign(p.content_type());
  ex.s_->content_type = c.content_type;
  const std::string_view encoding = p.content_encoding();
  ex.s_->gzip = p.has_content_encoding() && (EqualsIgnoreAsciiCase(encoding, "gzip") ||
                                             EqualsIgnoreAsciiCase(encoding, "x-gzip"));
  ex.s_->gzip_done = false;
  if (ex.s_->gzip) {
    if (!c.inflated) c.inflated = std::make_unique<char[]>(kPooledInflatedSize);
    if (!c.inflating) {
      if (inflateInit2(&c.z, 16 + MAX_WBITS) != Z_OK) {
        *error = Fail(Kind::kLimit, "gzip: init");
        return false;
      }
      c.inflating = true;
    } else {
      inflateReset(&c.z);
    }
    c.z.avail_in = 0;
    c.z.avail_out = 1;
    if (auto n = p.content_length(); n && method != "HEAD") ex.s_->encoded_length = *n;
  } else if (auto n = p.content_length(); n && method != "HEAD") {
    ex.s_->content_length = *n;
  } else if (method == "HEAD" || ex.s_->status == 204 || ex.s_->status == 304) {
    ex.s_->content_length = 0;
  }
  return true;
}

// True when the head in `ex` is a redirect that is followed.
bool PooledClient::IsRedirect(const Exchange& ex) {
  const AnswerParser& p = ex.s_->conn->parser;
  return IsFollowedRedirect(p.status()) && !p.location().empty();
}
// `reason` (a reason only, without method and URL) as the failure of `ex` at the URL `at`.
Failure PooledClient::Failed(const Exchange& ex, std::string_view at, const Failure& reason) {
  return ExchangeFailure(reason.kind(), ex.s_->method, at, reason.message());
}

// The common exchange, kept to a small coroutine frame (one that Asio recycles instead of
// allocating): a direct plain-http hop answered without a redirect. Everything else is
// Follow's.
asio::awaitable<Result<Exchange>> PooledClient::Open(std::string_view method, std::string_view url,
                                                     asio::cancellation_slot cancel) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!cancel.is_connected()) cancel = (co_await asio::this_coro::cancellation_state).slot();
  Exchange ex(this);
  ex.s_->method = method.empty() ? std::string_view("GET") : method;
  ex.s_->url = url;
  Hop hop;
  hop.method = ex.s_->method;
  hop.url = url;
  std::optional<HttpUrl> dest = ReadHttpUrl(url);
  if (!dest || (options_.proxy_from_environment && !Proxy().Direct(dest->host, dest->port))) {
    co_return co_await Follow(std::move(ex), hop.method, url, cancel);
  }
  hop.dest = *dest;
  Failure error;
  if (!co_await SendHop(ex, hop, cancel, &error)) co_return Failed(ex, url, error);
  if (IsRedirect(ex)) co_return co_await Follow(std::move(ex), hop.method, url, cancel);
  if (!TakeHead(ex, hop.method, &error)) co_return Failed(ex, url, error);
  co_return ex;
}

// The hop to an https URL, which this client does not speak: the fallback's, its whole
// answer read into `ex`.
asio::awaitable<Result<Exchange>> PooledClient::Fallback(Exchange ex, std::string_view method,
                                                         std::string_view url,
                                                         asio::cancellation_slot cancel) {
  ClientRequest forwarded;
  forwarded.method = std::string(method);
  forwarded.url = std::string(url);
  // A coroutine of its own, so that `cancel` reaches it.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::awaitable<Result<ClientAnswer>> send = fallback_->Send(std::move(forwarded));
  std::tuple<std::exception_ptr, Result<ClientAnswer>> sent =
      co_await asio::co_spawn(here, std::move(send), Cancellable(cancel));
  if (std::get<0>(sent)) std::rethrow_exception(std::get<0>(sent));
  Result<ClientAnswer>& r = std::get<1>(sent);
  if (!r) co_return r.error();
  if (r->body_error) {
    co_return ExchangeFailure(r->body_error->kind(), ex.s_->method, url,
                              "reading the answer: " + r->body_error->message());
  }
  ex.s_->redirect_url = std::string(url);
  ex.s_->status = static_cast<int>(r->status);
  ex.s_->content_length = r->body.size();
  ex.s_->memory_body = std::move(r->body);
  co_return std::move(ex);
}

// Redirects, proxies and https hops. `ex` holds the redirect answer of the first hop to
// `url` when Open already sent it, else nothing.
asio::awaitable<Result<Exchange>> PooledClient::Follow(Exchange ex, std::string_view method,
                                                       std::string_view url,
                                                       asio::cancellation_slot cancel) {
  // The hop's URL: the caller's until a redirect, then one of ours.
  std::string_view current = url;
  std::string owned;
  std::string method_now(method);
  int followed = 0;
  bool answered_already = ex.s_->conn != nullptr;
  for (;;) {
    if (!answered_already) {
      Hop hop;
      hop.method = method_now;
      hop.url = current;
      std::optional<HttpUrl> dest = ReadHttpUrl(current);
      if (!dest) {
        Result<CurlUrl> parsed = ParseCurlUrl(current);
        if (!parsed) co_return Failed(ex, current, parsed.error());
        if (fallback_ == nullptr || parsed->scheme != "https") {
          co_return Failed(
              ex, current,
              Fail(Kind::kInvalid, "unsupported protocol scheme \"" + parsed->scheme + "\""));
        }
        co_return co_await Fallback(std::move(ex), method_now, current, cancel);
      }
      hop.dest = *dest;
      std::string proxy_url;
      if (options_.proxy_from_environment) {
        Result<std::string> proxy = Proxy().For("http", hop.dest.host, hop.dest.port);
        if (!proxy) co_return Failed(ex, current, proxy.error());
        proxy_url = std::move(*proxy);
        if (!proxy_url.empty()) {
          std::optional<HttpUrl> via = ReadHttpUrl(proxy_url);
          if (!via) {
            co_return Failed(
                ex, current,
                Fail(Kind::kInvalid, "proxyconnect: unsupported proxy \"" + proxy_url + "\""));
          }
          hop.via = *via;
          hop.proxied = true;
        }
      }
      Failure error;
      if (!co_await SendHop(ex, hop, cancel, &error)) co_return Failed(ex, current, error);
    }
    answered_already = false;

    if (!IsRedirect(ex)) {
      if (!owned.empty()) ex.s_->redirect_url = std::move(owned);
      Failure error;
      if (!TakeHead(ex, method_now, &error)) co_return Failed(ex, current, error);
      co_return std::move(ex);
    }

    const int status = ex.s_->conn->parser.status();
    std::string location(ex.s_->conn->parser.location());
    // `current` may view `owned`, which the next URL replaces: keep the base meanwhile.
    std::string base(current);
    // Drop a short body so the connection can be reused; cut a long one.
    {
      Exchange drain(this);
      drain.s_->conn = std::move(ex.s_->conn);
      drain.s_->method = ex.s_->method;
      drain.s_->url = base;
      std::string dropped;
      bool drained = co_await drain.ReadAll(&dropped, kRedirectBodyLimit, cancel);
      if (!drained && drain.error().IsCancelled()) {
        co_return Failed(ex, base, Fail(Kind::kCancelled, "context canceled"));
      }
    }
    Redirect redirect;
    redirect.first_method = ex.s_->method;
    redirect.method = method_now;
    redirect.url = base;
    redirect.status = status;
    redirect.location = location;
    redirect.followed = followed;
    Result<NextHopTo> next = NextHop(redirect, options_.max_redirects);
    if (!next) co_return next.error();
    followed = next->followed;
    method_now = std::move(next->method);
    owned = std::move(next->url.url);
    current = owned;
  }
}

}  // namespace platform
