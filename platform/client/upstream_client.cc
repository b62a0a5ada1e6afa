#include "platform/client/upstream_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/client/curl_transfer.h"
#include "platform/client/curl_url.h"
#include "platform/net/awaited_read.h"
#include "platform/net/error_text.h"
#include "platform/net/write_now.h"
#include "platform/net/field_arena.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRawSize = 64 * 1024;       // one read of the upstream's body
constexpr size_t kInflatedSize = 64 * 1024;  // one inflated piece
constexpr size_t kRedirectBodyLimit = 2048;  // read and dropped to keep a redirect's connection
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kShards = 16;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "GET" -> "Get", as failures name the method.
std::string MethodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// The parts of an absolute http URL that an exchange needs. Views into the URL's text.
struct HttpUrl {
  std::string_view authority;  // host[:port] as written
  std::string_view host;       // without IPv6 brackets
  std::string_view port;       // "80" when the URL names none
  std::string_view target;     // path and query, "/" when the URL has neither
};

// Reads `url` when it is a plain http URL this client speaks: no user information, a host.
bool ReadHttpUrl(std::string_view url, HttpUrl* out) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  out->authority = rest.substr(0, end);
  out->target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  std::string_view a = out->authority;
  if (a.empty() || a.find('@') != std::string_view::npos) return false;
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    out->host = a.substr(1, close - 1);
    std::string_view after = a.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    out->port = after.size() > 1 ? after.substr(1) : std::string_view("80");
  } else {
    size_t colon = a.rfind(':');
    out->host = a.substr(0, colon);
    out->port = colon == std::string_view::npos || colon + 1 == a.size() ? std::string_view("80")
                                                                         : a.substr(colon + 1);
  }
  if (out->host.empty()) return false;
  return std::all_of(out->port.begin(), out->port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A pooled connection idle for longer than this tries the socket for its answer's first read
// (see SendHop).
constexpr auto kAwaitAfterIdleAtMost = std::chrono::seconds(1);

bool Cancelled(const error_code& ec) { return ec == asio::error::operation_aborted; }

// The completion token of an exchange's operations: cancelled through `cancel`.
auto Cancellable(asio::cancellation_slot cancel) {
  return asio::bind_cancellation_slot(cancel, kTuple);
}

// One step of connecting (`step`, a deferred operation) raced against the connect time limit:
// the first to end cancels the other, and a cancellation through `cancel` ends both.
template <typename Step>
auto WithinLimit(Step step, asio::steady_timer& timer, asio::cancellation_slot cancel) {
  return asio::experimental::make_parallel_group(std::move(step), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), Cancellable(cancel));
}

// What WithinLimit's race ended with: true when the step (named `what` in failures, "lookup"
// or "connect") succeeded, else false with the reason in *error.
template <typename Raced>
bool StepDone(const Raced& r, const std::string& where, std::string_view what, std::string* error) {
  if (std::get<0>(r)[0] == 1 && !std::get<3>(r)) {
    *error = where + ": i/o timeout";
    return false;
  }
  const error_code& ec = std::get<1>(r);
  if (!ec) return true;
  *error =
      Cancelled(ec) ? "context canceled" : where + ": " + std::string(what) + ": " + ErrorText(ec);
  return false;
}

}  // namespace

// A connection to one upstream address and everything an exchange on it reuses.
// Counted in `open` (the client's) from construction to destruction.
struct UpstreamConnection {
  UpstreamConnection(const asio::any_io_executor& ex, std::atomic<long>* open)
      : socket(ex), open_count(open) {
    open_count->fetch_add(1, std::memory_order_relaxed);
  }
  ~UpstreamConnection() {
    if (inflating) inflateEnd(&z);
    open_count->fetch_sub(1, std::memory_order_relaxed);
  }
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  tcp::socket socket;
  std::string key;  // "host:port" connected to
  beast::flat_buffer buffer;
  FieldArena fields;  // before the parser, which must go first
  std::optional<http::response_parser<http::buffer_body, FieldAllocator<char>>> parser;
  std::string request;
  std::unique_ptr<char[]> raw;       // kRawSize
  std::unique_ptr<char[]> inflated;  // kInflatedSize, made on the first gzip answer
  z_stream z{};
  bool inflating = false;                            // z is initialised
  std::chrono::steady_clock::time_point idle_since;  // when it was last given back
  std::atomic<long>* const open_count;
};

// One thread's idle connections, on cache lines of its own: the owner takes and gives back
// under `mu`, which other threads lock only to take from a shard that `count` says is not
// empty.
struct alignas(64) UpstreamClient::Shard {
  std::mutex mu;
  std::vector<std::unique_ptr<UpstreamConnection>> idle;  // guarded by mu
  std::atomic<long> count{0};                             // idle.size(), for readers without mu
};

// Where one hop goes: views into the hop's URL and the proxy's.
struct UpstreamClient::Hop {
  std::string_view method;
  std::string_view url;
  HttpUrl dest;
  HttpUrl via;  // the proxy, when proxied
  bool proxied = false;
  const HttpUrl& Connect() const { return proxied ? via : dest; }
};

// ---- Exchange ----

Exchange::State::State() = default;
Exchange::State::~State() = default;

Exchange::Exchange() = default;
Exchange::Exchange(UpstreamClient* client) : s_(std::make_unique<State>()) { s_->client = client; }
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

const std::string& Exchange::error() const {
  static const std::string kNone;
  return s_ != nullptr ? s_->error : kNone;
}

bool Exchange::End(std::string_view what) {
  s_->error = s_->FailureText(s_->FinalUrl(), what);
  s_->conn.reset();
  s_->done = true;
  return false;
}

bool Exchange::Fail(std::string reason) { return End("reading the answer: " + reason); }

void Exchange::Finish() {
  s_->done = true;
  if (!s_->conn) return;
  auto& p = *s_->conn->parser;
  if (p.is_done() && p.get().keep_alive() && s_->conn->buffer.size() == 0) {
    s_->conn->parser.reset();
    s_->client->GiveBack(std::move(s_->conn));
  } else {
    s_->conn.reset();
  }
}

std::optional<bool> Exchange::ReadNow(std::string_view* piece) {
  *piece = {};
  if (s_->done) return s_->error.empty();
  if (!s_->conn) {  // an answer held in memory
    if (!s_->memory_given && !s_->memory_body.empty()) {
      s_->memory_given = true;
      *piece = s_->memory_body;
      return true;
    }
    s_->done = true;
    return true;
  }
  UpstreamConnection& c = *s_->conn;
  auto& p = *c.parser;
  for (;;) {
    if (s_->gzip && (c.z.avail_in > 0 || c.z.avail_out == 0)) {
      c.z.next_out = reinterpret_cast<Bytef*>(c.inflated.get());
      c.z.avail_out = kInflatedSize;
      int r = inflate(&c.z, Z_NO_FLUSH);
      size_t produced = kInflatedSize - c.z.avail_out;
      if (r == Z_STREAM_END) {
        // Whatever follows the gzip member is ignored; the connection is then not reused.
        c.z.avail_in = 0;
        c.z.avail_out = 1;
        s_->gzip = false;
        if (produced > 0) {
          *piece = std::string_view(c.inflated.get(), produced);
          s_->gzip_done = true;
          return true;
        }
        s_->gzip_done = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return Fail(std::string("gzip: ") + (c.z.msg ? c.z.msg : "invalid data"));
      } else if (produced > 0) {
        *piece = std::string_view(c.inflated.get(), produced);
        return true;
      }
    }
    if (p.is_done()) {
      if (s_->gzip) return Fail("unexpected EOF");
      Finish();
      return true;
    }
    p.get().body().data = c.raw.get();
    p.get().body().size = kRawSize;
    p.get().body().more = true;
    // What arrived with the head (often the whole body) is parsed here and now.
    if (c.buffer.size() == 0) return std::nullopt;
    error_code ec;
    const size_t used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec) return Fail(ErrorText(ec));
    if (used == 0) return std::nullopt;  // the buffer holds too little to parse on
    if (std::optional<bool> taken = TakeParsed(piece)) return *taken;
  }
}

std::optional<bool> Exchange::TakeParsed(std::string_view* piece) {
  UpstreamConnection& c = *s_->conn;
  const size_t got = kRawSize - c.parser->get().body().size;
  if (got == 0) return std::nullopt;
  if (s_->gzip_done) return std::nullopt;  // trailing bytes after the gzip member: dropped
  if (s_->gzip) {
    c.z.next_in = reinterpret_cast<Bytef*>(c.raw.get());
    c.z.avail_in = static_cast<uInt>(got);
    return std::nullopt;
  }
  *piece = std::string_view(c.raw.get(), got);
  return true;
}

asio::awaitable<bool> Exchange::Read(std::string_view* piece, asio::cancellation_slot cancel) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!cancel.is_connected()) cancel = (co_await asio::this_coro::cancellation_state).slot();
  for (;;) {
    if (std::optional<bool> now = ReadNow(piece)) co_return *now;
    UpstreamConnection& c = *s_->conn;
    auto [rec, n] =
        co_await http::async_read_some(c.socket, c.buffer, *c.parser, Cancellable(cancel));
    if (rec && rec != http::error::need_buffer) {
      if (Cancelled(rec)) co_return End("context canceled");
      co_return Fail(rec == http::error::partial_message ? "unexpected EOF" : ErrorText(rec));
    }
    if (std::optional<bool> taken = TakeParsed(piece)) co_return *taken;
  }
}

asio::awaitable<bool> Exchange::ReadAll(std::string* out, std::size_t limit,
                                        asio::cancellation_slot cancel) {
  for (;;) {
    std::string_view piece;
    if (!co_await Read(&piece, cancel)) co_return false;
    if (piece.empty()) co_return true;
    if (out->size() + piece.size() > limit) {
      co_return Fail("answer longer than " + std::to_string(limit) + " bytes");
    }
    out->append(piece);
  }
}

// ---- UpstreamClient ----

UpstreamClient::UpstreamClient(UpstreamOptions options, HttpClient* fallback)
    : options_(std::move(options)), fallback_(fallback) {
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

UpstreamClient::~UpstreamClient() = default;

const ProxyRule& UpstreamClient::Proxy() {
  std::call_once(proxy_once_, [this] { proxy_ = ProxyRule(ReadProxyEnvironment()); });
  return proxy_;
}

UpstreamClient::Shard& UpstreamClient::MyShard() {
  static std::atomic<size_t> next_thread{0};
  thread_local size_t index = next_thread.fetch_add(1, std::memory_order_relaxed);
  return *shards_[index % shards_.size()];
}

long UpstreamClient::idle_connections() const {
  long n = 0;
  for (const auto& s : shards_) n += s->count.load(std::memory_order_relaxed);
  return n;
}

std::unique_ptr<UpstreamConnection> UpstreamClient::TakeIdle(std::string_view key,
                                                             const asio::any_io_executor& ex) {
  Shard& mine = MyShard();
  auto take = [&](Shard& s) -> std::unique_ptr<UpstreamConnection> {
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t i = s.idle.size(); i-- > 0;) {
      if (s.idle[i]->key != key) continue;
      std::unique_ptr<UpstreamConnection> c = std::move(s.idle[i]);
      s.idle.erase(s.idle.begin() + static_cast<std::ptrdiff_t>(i));
      s.count.store(static_cast<long>(s.idle.size()), std::memory_order_relaxed);
      return c;
    }
    return nullptr;
  };
  if (auto c = take(mine)) return c;
  // Another thread's idle connection rather than a new one. Its socket moves to the context
  // that takes it, so that its completions come to this thread, not back to the other one.
  for (auto& s : shards_) {
    if (s.get() == &mine || s->count.load(std::memory_order_relaxed) == 0) continue;
    std::unique_ptr<UpstreamConnection> c = take(*s);
    if (!c) continue;
    if (&asio::query(c->socket.get_executor(), asio::execution::context) ==
        &asio::query(ex, asio::execution::context)) {
      return c;
    }
    error_code ec;
    const tcp::endpoint local = c->socket.local_endpoint(ec);
    tcp::socket moved(ex);
    if (!ec) {
      const tcp::socket::native_handle_type fd = c->socket.release(ec);
      if (!ec) moved.assign(local.protocol(), fd, ec);
    }
    if (!ec) moved.non_blocking(true, ec);
    if (ec) continue;  // closed with `c`; the next one may do
    c->socket = std::move(moved);
    return c;
  }
  return nullptr;
}

void UpstreamClient::GiveBack(std::unique_ptr<UpstreamConnection> conn) {
  // Every connection open counts, those in use with the idle ones: while more are open than
  // may be idle, one given back is closed, so the idle ones never exceed the bound. The count
  // changes only as connections open and close, which a steady load does not do: reading it
  // costs no cache line taken from another thread.
  if (open_.load(std::memory_order_relaxed) > options_.max_idle_connections) return;  // closed
  conn->idle_since = std::chrono::steady_clock::now();
  Shard& s = MyShard();
  std::lock_guard<std::mutex> lock(s.mu);
  s.idle.push_back(std::move(conn));
  s.count.store(static_cast<long>(s.idle.size()), std::memory_order_relaxed);
}

asio::awaitable<bool> UpstreamClient::Connect(UpstreamConnection& conn, const Hop& hop,
                                              asio::cancellation_slot cancel, std::string* error) {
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
    *error = where + ": invalid port";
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

// Sends one hop and reads its answer's head into `ex`. *answered tells, on failure, whether
// an answer had begun.
asio::awaitable<bool> UpstreamClient::SendHop(Exchange& ex, const Hop& hop,
                                              asio::cancellation_slot cancel, std::string* error,
                                              bool* answered) {
  *answered = false;
  const HttpUrl& to = hop.Connect();
  thread_local std::string key;
  key.assign(to.host).append(":").append(to.port);
  // Not inside the conditional below: g++ 12 mishandles the temporaries of a co_await there.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<UpstreamConnection> conn = attempt == 0 ? TakeIdle(key, here) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<UpstreamConnection>(here, &open_);
      conn->raw = std::make_unique<char[]>(kRawSize);
      if (!co_await Connect(*conn, hop, cancel, error)) co_return false;
    }
    std::string& req = conn->request;
    req.assign(hop.method).append(" ");
    if (hop.proxied) {
      req.append("http://").append(hop.dest.authority);
    }
    req.append(hop.dest.target).append(" HTTP/1.1\r\nHost: ").append(hop.dest.authority);
    req.append("\r\nUser-Agent: scopegate\r\nAccept-Encoding: gzip\r\n");
    if (hop.method != "GET" && hop.method != "HEAD") req.append("Content-Length: 0\r\n");
    req.append("\r\n");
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
        *error = "context canceled";
        co_return false;
      }
      if (reused) continue;  // the upstream closed the idle connection meanwhile
      *error = "write: " + ErrorText(wec);
      co_return false;
    }
    conn->parser.reset();
    conn->fields.Reset();
    auto& p = conn->parser.emplace(std::piecewise_construct, std::make_tuple(),
                                   std::make_tuple(FieldAllocator<char>(&conn->fields)));
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    if (hop.method == "HEAD") p.skip(true);
    conn->buffer.clear();
    // The answer to a request written just now, in this step, cannot have been reported
    // yet: its first read waits for the report instead of trying the socket in vain. After a
    // write that had to wait, the answer may have come before this step: that read tries
    // first. So does the read on a connection that sat idle a while: the upstream may have
    // closed it meanwhile, and a close already reported is only seen by trying (the reset
    // that answers the request may be lost on the way, and then nothing more is reported).
    const bool recently_used =
        !reused || std::chrono::steady_clock::now() - conn->idle_since < kAwaitAfterIdleAtMost;
    AwaitFirstRead stream(conn->socket, /*await=*/written == req.size() && recently_used);
    auto [rec, rn] = co_await http::async_read_header(stream, conn->buffer, p, Cancellable(cancel));
    if (rec) {
      if (Cancelled(rec)) {
        *error = "context canceled";
        co_return false;
      }
      bool nothing = !p.got_some() && conn->buffer.size() == 0;
      if (reused && nothing) continue;
      *answered = !nothing;
      *error = rec == http::error::end_of_stream || rec == http::error::partial_message
                   ? std::string("EOF")
                   : ErrorText(rec);
      co_return false;
    }
    ex.s_->conn = std::move(conn);
    co_return true;
  }
}

// The final answer's head, taken into `ex`: status, Content-Type, and the reading of its
// body set up. Returns false, with the reason in *error, when the inflater cannot start.
bool UpstreamClient::TakeHead(Exchange& ex, std::string_view method, std::string* error) {
  auto& head = ex.s_->conn->parser->get();
  ex.s_->ok = true;
  ex.s_->status = static_cast<int>(head.result_int());
  auto ct = head.find(http::field::content_type);
  if (ct != head.end()) ex.s_->content_type = ct->value();
  auto ce = head.find(http::field::content_encoding);
  ex.s_->gzip = ce != head.end() &&
                (EqualsIgnoreCase(ce->value(), "gzip") || EqualsIgnoreCase(ce->value(), "x-gzip"));
  ex.s_->gzip_done = false;
  if (ex.s_->gzip) {
    UpstreamConnection& c = *ex.s_->conn;
    if (!c.inflated) c.inflated = std::make_unique<char[]>(kInflatedSize);
    if (!c.inflating) {
      if (inflateInit2(&c.z, 16 + MAX_WBITS) != Z_OK) {
        *error = "gzip: init";
        return false;
      }
      c.inflating = true;
    } else {
      inflateReset(&c.z);
    }
    c.z.avail_in = 0;
    c.z.avail_out = 1;
  } else if (auto n = ex.s_->conn->parser->content_length(); n && method != "HEAD") {
    ex.s_->content_length = *n;
  } else if (method == "HEAD" || ex.s_->status == 204 || ex.s_->status == 304) {
    ex.s_->content_length = 0;
  }
  return true;
}

// True when the head in `ex` is a redirect that is followed.
bool UpstreamClient::IsRedirect(const Exchange& ex) {
  auto& head = ex.s_->conn->parser->get();
  auto location = head.find(http::field::location);
  return IsFollowedRedirect(static_cast<int>(head.result_int())) && location != head.end() &&
         !location->value().empty();
}

Exchange UpstreamClient::Failed(Exchange ex, std::string_view at, std::string_view reason) {
  ex.s_->ok = false;
  ex.s_->conn.reset();
  ex.s_->error = ex.s_->FailureText(at, reason);
  return ex;
}

// The common exchange, kept to a small coroutine frame (one that Asio recycles instead of
// allocating): a direct plain-http hop answered without a redirect. Everything else is
// Follow's.
asio::awaitable<Exchange> UpstreamClient::Open(std::string_view method, std::string_view url,
                                               asio::cancellation_slot cancel) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!cancel.is_connected()) cancel = (co_await asio::this_coro::cancellation_state).slot();
  Exchange ex(this);
  ex.s_->method_word = MethodWord(method);
  ex.s_->url = url;
  Hop hop;
  hop.method = method.empty() ? std::string_view("GET") : method;
  hop.url = url;
  if (!ReadHttpUrl(url, &hop.dest) ||
      (options_.proxy_from_environment && !Proxy().Direct(hop.dest.host, hop.dest.port))) {
    co_return co_await Follow(std::move(ex), hop.method, url, cancel);
  }
  std::string error;
  bool answered = false;
  if (!co_await SendHop(ex, hop, cancel, &error, &answered)) {
    co_return Failed(std::move(ex), url, error);
  }
  if (IsRedirect(ex)) co_return co_await Follow(std::move(ex), hop.method, url, cancel);
  if (!TakeHead(ex, hop.method, &error)) co_return Failed(std::move(ex), url, error);
  co_return ex;
}

// Redirects, proxies and https hops. `ex` holds the redirect answer of the first hop to
// `url` when Open already sent it, else nothing.
asio::awaitable<Exchange> UpstreamClient::Follow(Exchange ex, std::string_view method,
                                                 std::string_view url,
                                                 asio::cancellation_slot cancel) {
  // The hop's URL: the caller's until a redirect, then one of ours.
  std::string_view current = url;
  std::string owned;
  std::string_view method_now = method;
  bool answered_already = ex.s_->conn != nullptr;
  auto fail = [&](std::string_view at, std::string reason) {
    return Failed(std::move(ex), at, reason);
  };
  for (int redirects = 0;;) {
    if (!answered_already) {
      Hop hop;
      hop.method = method_now;
      hop.url = current;
      if (!ReadHttpUrl(current, &hop.dest)) {
        CurlUrlParse parsed = ParseCurlUrl(current);
        if (!parsed.ok) co_return fail(current, parsed.error);
        if (fallback_ == nullptr || parsed.url.scheme != "https") {
          co_return fail(current, "unsupported protocol scheme \"" + parsed.url.scheme + "\"");
        }
        ClientRequest forwarded;
        forwarded.method = std::string(method_now);
        forwarded.url = std::string(current);
        // A coroutine of its own, so that `cancel` reaches it.
        const asio::any_io_executor here = co_await asio::this_coro::executor;
        asio::awaitable<ClientResult> send = fallback_->Send(std::move(forwarded));
        std::tuple<std::exception_ptr, ClientResult> sent =
            co_await asio::co_spawn(here, std::move(send), Cancellable(cancel));
        if (std::get<0>(sent)) std::rethrow_exception(std::get<0>(sent));
        ClientResult& r = std::get<1>(sent);
        if (!r.ok) {
          ex.s_->ok = false;
          ex.s_->error = std::move(r.error);
          co_return std::move(ex);
        }
        if (!r.body_error.empty()) co_return fail(current, "reading the answer: " + r.body_error);
        ex.s_->ok = true;
        ex.s_->redirect_url = std::string(current);
        ex.s_->status = static_cast<int>(r.status);
        ex.s_->content_length = r.body.size();
        ex.s_->memory_body = std::move(r.body);
        co_return std::move(ex);
      }
      std::string proxy_url;
      if (options_.proxy_from_environment) {
        ProxyDecision d = Proxy().For("http", hop.dest.host, hop.dest.port);
        if (!d.ok) co_return fail(current, d.error);
        proxy_url = std::move(d.proxy);
        if (!proxy_url.empty()) {
          if (!ReadHttpUrl(proxy_url, &hop.via)) {
            co_return fail(current, "proxyconnect: unsupported proxy \"" + proxy_url + "\"");
          }
          hop.proxied = true;
        }
      }
      std::string error;
      bool answered = false;
      if (!co_await SendHop(ex, hop, cancel, &error, &answered)) {
        co_return fail(current, std::move(error));
      }
    }
    answered_already = false;

    if (!IsRedirect(ex)) {
      if (!owned.empty()) ex.s_->redirect_url = std::move(owned);
      std::string error;
      if (!TakeHead(ex, method_now, &error)) co_return fail(current, std::move(error));
      co_return std::move(ex);
    }

    auto& head = ex.s_->conn->parser->get();
    const int status = static_cast<int>(head.result_int());
    std::string target(head.find(http::field::location)->value());
    // `current` may view `owned`, which the next URL replaces: keep the base meanwhile.
    std::string base(current);
    // Drop a short body so the connection can be reused; cut a long one.
    {
      Exchange drain(this);
      drain.s_->conn = std::move(ex.s_->conn);
      drain.s_->method_word = ex.s_->method_word;
      drain.s_->url = base;
      std::string dropped;
      bool drained = co_await drain.ReadAll(&dropped, kRedirectBodyLimit, cancel);
      if (!drained && drain.s_->error.ends_with("context canceled")) {
        co_return fail(base, "context canceled");
      }
    }
    CurlUrlParse next = ResolveCurlUrl(base, target);
    if (!next.ok) {
      co_return fail(base, "failed to parse Location header \"" + target + "\": " + next.error);
    }
    if (++redirects >= options_.max_redirects) {
      co_return fail(next.url.url, "stopped after " + std::to_string(redirects) + " redirects");
    }
    if (status != 307 && status != 308 && method_now != "GET" && method_now != "HEAD") {
      method_now = "GET";
    }
    owned = std::move(next.url.url);
    current = owned;
  }
}

}  // namespace platform
