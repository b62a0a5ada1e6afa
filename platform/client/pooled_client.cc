// The pool of the forwarding client: idle connections in shards, one per thread, taken and
// given back.

#include "platform/client/pooled_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/client/pooled_connection.h"
#include "platform/concurrency/spin_lock.h"
#include "platform/concurrency/thread_ordinal.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kShards = 16;

}  // namespace

// One thread's idle connections, on cache lines of its own: the owner takes and gives back
// under `mu`, which other threads lock only to take from a shard that `count` says is not
// empty (so a spin lock: it is all but never contended).
struct alignas(64) PooledClient::Shard {
  SpinLock mu;
  std::vector<std::unique_ptr<PooledConnection>> idle;  // guarded by mu
  std::atomic<long> count{0};                           // idle.size(), for readers without mu
};

PooledClient::PooledClient(PooledClientOptions options, CurlClient* fallback)
    : options_(std::move(options)), fallback_(fallback) {
  shards_.reserve(kShards);
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

PooledClient::~PooledClient() = default;

const ProxyRule& PooledClient::Proxy() {
  std::call_once(proxy_once_, [this] { proxy_ = ProxyRule(ReadProxyEnvironment()); });
  return proxy_;
}

PooledClient::Shard& PooledClient::MyShard() {
  return *shards_[ThisThreadOrdinal() % shards_.size()];
}

long PooledClient::idle_connections() const {
  long n = 0;
  for (const auto& s : shards_) n += s->count.load(std::memory_order_relaxed);
  return n;
}

namespace {

// Hands `socket`, registered with the reactor of its own context, back to that context's
// thread, which takes it out of its epoll set and closes its descriptor. Only that thread
// touches the socket's reactor state (the serving contexts keep no lock on it).
void LetGo(tcp::socket socket) {
  asio::any_io_executor home = socket.get_executor();
  asio::post(home, [socket = std::move(socket)]() mutable {
    error_code ignored;
    const tcp::socket::native_handle_type fd = socket.release(ignored);
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace

// Moves the idle connection `c`, made on another context, to the context of `ex`. This thread
// goes on with a duplicate of the socket's descriptor, registered with its own reactor; the
// original is let go by its own thread (LetGo). Returns false when the move fails; the
// connection is then closed.
bool PooledClient::MoveToContext(PooledConnection& c, const asio::any_io_executor& ex) {
  tcp::socket original = std::move(c.socket);
  error_code ec;
  const tcp::endpoint local = original.local_endpoint(ec);
  const int fd = ec ? -1 : ::fcntl(original.native_handle(), F_DUPFD_CLOEXEC, 0);
  LetGo(std::move(original));
  if (fd < 0) return false;
  tcp::socket moved(ex);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  moved.non_blocking(true, ec);
  if (ec) return false;
  c.socket = std::move(moved);
  return true;
}

std::unique_ptr<PooledConnection> PooledClient::TakeIdle(std::string_view host,
                                                         std::string_view port,
                                                         const asio::any_io_executor& ex) {
  Shard& mine = MyShard();
  auto take = [&](Shard& s) -> std::unique_ptr<PooledConnection> {
    std::lock_guard<SpinLock> lock(s.mu);
    for (size_t i = s.idle.size(); i-- > 0;) {
      const std::string& key = s.idle[i]->key;  // "host:port"
      if (key.size() != host.size() + 1 + port.size() || key.compare(0, host.size(), host) != 0 ||
          key[host.size()] != ':' || key.compare(host.size() + 1, port.size(), port) != 0) {
        continue;
      }
      std::unique_ptr<PooledConnection> c = std::move(s.idle[i]);
      s.idle.erase(s.idle.begin() + static_cast<std::ptrdiff_t>(i));
      s.count.store(static_cast<long>(s.idle.size()), std::memory_order_relaxed);
      return c;
    }
    return nullptr;
  };
  if (auto c = take(mine)) return c;
  // Below the bound on open connections, a new connection rather than another thread's idle
  // one: moving a socket between contexts costs four system calls, and leaves the other
  // thread one short, to take one back in turn, so that a steady load would keep moving
  // connections round the threads instead of each thread settling on what it needs (as an
  // nginx worker keeps its own). At the bound, another thread's idle connection rather than
  // a new one, which would pass it. Its socket moves to the context that takes it, so that
  // its completions come to this thread, not back to the other one.
  if (open_.load(std::memory_order_relaxed) < options_.max_idle_connections) return nullptr;
  for (auto& s : shards_) {
    if (s.get() == &mine || s->count.load(std::memory_order_relaxed) == 0) continue;
    std::unique_ptr<PooledConnection> c = take(*s);
    if (!c) continue;
    if (&asio::query(c->socket.get_executor(), asio::execution::context) ==
        &asio::query(ex, asio::execution::context)) {
      return c;
    }
    if (MoveToContext(*c, ex)) return c;
  }
  return nullptr;
}

void PooledClient::GiveBack(std::unique_ptr<PooledConnection> conn) {
  // Every connection open counts, those in use with the idle ones: while more are open than
  // may be idle, one given back is closed, so the idle ones never exceed the bound. The count
  // changes only as connections open and close, which a steady load does not do: reading it
  // costs no cache line taken from another thread.
  if (open_.load(std::memory_order_relaxed) > options_.max_idle_connections) return;  // closed
  conn->idle_since = IdleClockNow();
  Shard& s = MyShard();
  std::lock_guard<SpinLock> lock(s.mu);
  s.idle.push_back(std::move(conn));
  s.count.store(static_cast<long>(s.idle.size()), std::memory_order_relaxed);
}

}  // namespace platform
