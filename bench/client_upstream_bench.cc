// The two ways of running upstream exchanges on the caller's own thread, side by side with
// the libcurl engine that hands every transfer to a thread of its own:
//   - PooledClient: Beast HTTP/1.1 over connections pooled per thread (what the service
//     uses for Prometheus);
//   - CurlOnAsio: a prototype of libcurl driven by Asio's reactor (curl_multi_socket_action,
//     one multi handle per thread, easy handles reused), kept here as the measured
//     alternative;
//   - CurlClient: the libcurl engine with its own thread.
// Each runs `in_flight` exchanges at once against the same loopback server, on one
// io_context run by the benchmark's thread; read the figures as ratios.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/client/curl_client.h"
#include "platform/client/pooled_client.h"
#include "tests/support/client_test_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::testing::Answer;
using platform::testing::Exchange;
using platform::testing::Seen;
using platform::testing::TestServer;

// The fetches below count an exchange as good when the body they read has this length, 2,000
// bytes.
const std::string kBody(2000, 'x');

TestServer& Server() {
  static TestServer* server =
      new TestServer([](const Seen&, Exchange& ex) { ex.Write(Answer(200, kBody)); });
  return *server;
}

// libcurl's multi interface driven by an io_context run by one thread: curl tells which
// sockets to watch (socket callback) and when to wake it (timer callback); Asio waits.
class CurlOnAsio {
 public:
  // The callbacks get `this` as a raw pointer, so the object must stay at one address for as long
  // as the multi handle lives.
  explicit CurlOnAsio(asio::io_context& ioc) : ioc_(ioc), timer_(ioc), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlOnAsio::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlOnAsio::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for reuse; 256 is well above the 64 exchanges of the largest
    // registered run.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
  }
  // Frees the transfers parked in `free_`, so each Get must have finished before this runs. Easy
  // handles go before the multi handle, and closing the pooled connections in curl_multi_cleanup
  // calls back into OnClose, which still needs `sockets_`.
  ~CurlOnAsio() {
    for (Transfer* t : free_) {
      curl_easy_cleanup(t->easy);
      delete t;
    }
    curl_multi_cleanup(multi_);
  }

  // Fetches `url`; completes with the body, or an empty text on failure.
  asio::awaitable<std::string> Get(const std::string& url) {
    Transfer* t = Take();
    curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
    t->body.clear();
    // Suspends the coroutine until Reap posts `done`. Adding the handle does not send anything
    // itself: libcurl asks for a timeout through OnTimer, and the transfer starts when that timer
    // fires.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, t](auto handler) {
          // std::function needs a copyable target and the coroutine's handler can only be moved,
          // hence the shared_ptr around it.
          t->done = [h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            std::move (*h)();
          };
          curl_multi_add_handle(multi_, t->easy);
        },
        asio::use_awaitable);
    std::string body = t->ok ? std::move(t->body) : std::string();
    // Reap has already taken the handle out of the multi handle, which lets the next Get add it
    // again; the body is moved out first because that Get clears it.
    free_.push_back(t);
    co_return body;
  }

 private:
  // Belongs to one Get while its exchange runs and to `free_` in between. libcurl holds its
  // address, so it is allocated once and never moved.
  struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    bool ok = false;
    std::function<void()> done;
  };
  // Shared between `sockets_` and the handlers of pending waits, so a handler that runs after
  // OnClose still finds its flags.
  struct Socket {
    explicit Socket(asio::io_context& ioc) : s(ioc) {}
    tcp::socket s;
    // The CURL_POLL_IN and CURL_POLL_OUT bits libcurl last asked for; 0 when it wants no events.
    int want = 0;
    // `reading` and `writing` are true while a wait in that direction is pending, which keeps it
    // to one wait per direction.
    bool reading = false, writing = false, closed = false;
  };

  // Reuses the most recently parked transfer and creates one only when none is free, so 64
  // exchanges at once need at most 64. The options set here stay on the handle; Get changes only
  // the URL.
  Transfer* Take() {
    if (!free_.empty()) {
      Transfer* t = free_.back();
      free_.pop_back();
      return t;
    }
    auto* t = new Transfer;
    t->easy = curl_easy_init();
    // Lets Reap find the Transfer from the easy handle that libcurl reports as done.
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &CurlOnAsio::OnBody);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(t->easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Both callbacks are needed together: the Asio socket owns the descriptor, so libcurl must
    // neither create nor close one by itself.
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &CurlOnAsio::OnOpen);
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlOnAsio::OnClose);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    return t;
  }

  // May run several times for one body, so it appends.
  static size_t OnBody(char* data, size_t size, size_t count, void* p) {
    static_cast<Transfer*>(p)->body.append(data, size * count);
    return size * count;
  }

  // Opens the socket through Asio so that Watch can wait on it, and leaves connecting to libcurl.
  // On CURL_SOCKET_BAD the connection attempt fails and the transfer ends with an error.
  static curl_socket_t OnOpen(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<CurlOnAsio*>(p);
    auto sock = std::make_shared<Socket>(self->ioc_);
    boost::system::error_code ec;
    sock->s.open(addr->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = sock->s.native_handle();
    self->sockets_[fd] = std::move(sock);
    return fd;
  }

  static int OnClose(void* p, curl_socket_t fd) {
    auto* self = static_cast<CurlOnAsio*>(p);
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) return 0;
    // Closing aborts pending waits, but a handler already queued with success would still run;
    // this flag stops it from using the closed descriptor.
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->s.close(ec);
    // The system may give the same number to the next socket, so the entry must be gone before
    // OnOpen stores a new one.
    self->sockets_.erase(it);
    return 0;
  }

  // libcurl calls this when its interest in a socket changes. CURL_POLL_INOUT has both bits and
  // starts two waits. A wait no longer wanted is not cancelled: its handler sees the bit missing
  // from `want` and stops.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* p, void*) {
    auto* self = static_cast<CurlOnAsio*>(p);
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) return 0;
    std::shared_ptr<Socket> sock = it->second;
    sock->want = what == CURL_POLL_REMOVE ? 0 : what;
    if ((sock->want & CURL_POLL_IN) && !sock->reading) self->Watch(sock, true);
    if ((sock->want & CURL_POLL_OUT) && !sock->writing) self->Watch(sock, false);
    return 0;
  }

  // Asio's wait reports readiness once, while libcurl expects to be told for as long as it is
  // interested, so the handler arms the next wait itself. No data is read here; libcurl does the
  // I/O on the descriptor.
  void Watch(const std::shared_ptr<Socket>& sock, bool in) {
    (in ? sock->reading : sock->writing) = true;
    sock->s.async_wait(
        in ? tcp::socket::wait_read : tcp::socket::wait_write,
        [this, sock, in](boost::system::error_code ec) {
          (in ? sock->reading : sock->writing) = false;
          if (ec || sock->closed) return;
          int flag = in ? CURL_POLL_IN : CURL_POLL_OUT;
          if (!(sock->want & flag)) return;
          int running = 0;
          // This call can re-enter OnSocket, OnClose and OnTimer, so the socket's state is checked
          // again afterwards. The pending flag was cleared above so that OnSocket can already
          // start a new wait from inside it.
          curl_multi_socket_action(multi_, sock->s.native_handle(),
                                   in ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
          Reap();
          // Skips arming when OnSocket has just done so. A connection back in the pool has no
          // wanted bits and leaves no wait behind, which would otherwise keep run() from
          // returning.
          if (!sock->closed && (sock->want & flag) && !(in ? sock->reading : sock->writing)) {
            Watch(sock, in);
          }
        });
  }

  // libcurl has one timeout per multi handle, so one timer is enough; a negative value means none.
  // Setting a new expiry aborts the earlier wait, whose handler returns on its error. Even 0 ms
  // goes through the io_context, because libcurl must not be called back from within this
  // callback.
  static int OnTimer(CURLM*, long timeout_ms, void* p) {
    auto* self = static_cast<CurlOnAsio*>(p);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->Reap();
    });
    return 0;
  }

  // Runs after each curl_multi_socket_action, since that is where transfers finish; without it
  // their coroutines would stay suspended.
  void Reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      // Read before curl_multi_remove_handle, which invalidates the message. An HTTP error status
      // still counts as CURLE_OK here.
      t->ok = m->data.result == CURLE_OK;
      curl_multi_remove_handle(multi_, m->easy_handle);
      // Posted, not called, so that a resumed coroutine cannot start its next Get and change the
      // multi handle inside this loop.
      asio::post(ioc_, std::move(t->done));
    }
  }

  // Must outlive this object, whose timer and sockets are bound to it.
  asio::io_context& ioc_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::vector<Transfer*> free_;
};

// `fetch` returns an awaitable bool, true for a complete exchange. Coroutines hold it and `ok` by
// reference, which lasts because run() returns only when all of them have ended.
template <typename Fetch>
void RunConcurrent(benchmark::State& state, asio::io_context& ioc, Fetch fetch) {
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            if (co_await fetch()) ++ok;
          },
          asio::detached);
    }
    // The previous run() left the context stopped; without this the new coroutines would not
    // start.
    ioc.restart();
    ioc.run();
    if (ok != in_flight) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_PooledClient(benchmark::State& state) {
  asio::io_context ioc;
  platform::PooledClient client(platform::PooledClientOptions{}, nullptr);
  std::string url = Server().Url("/api/v1/query");
  RunConcurrent(state, ioc, [&]() -> asio::awaitable<bool> {
    platform::Result<platform::Exchange> ex = co_await client.Open("GET", url);
    std::string body;
    // The && chain stops at a failed Open, so `ex` is dereferenced only when it holds an exchange.
    co_return ex&& co_await ex->ReadAll(&body, 1 << 20) && body.size() == kBody.size();
  });
  // Total for the whole run: a value near the number in flight shows that connections were reused
  // between iterations.
  state.counters["opened"] = static_cast<double>(client.connections_opened());
}
BENCHMARK(BM_PooledClient)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_CurlOnAsio(benchmark::State& state) {
  asio::io_context ioc;
  // Declared after `ioc` so that it is destroyed first, while the context of its timer and sockets
  // still exists.
  CurlOnAsio client(ioc);
  std::string url = Server().Url("/api/v1/query");
  RunConcurrent(state, ioc, [&]() -> asio::awaitable<bool> {
    std::string body = co_await client.Get(url);
    co_return body.size() == kBody.size();
  });
}
BENCHMARK(BM_CurlOnAsio)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_CurlEngineThread(benchmark::State& state) {
  asio::io_context ioc;
  platform::CurlClientOptions options;
  // Follows the concurrency, 1, 16 or 64, so that the idle limit leaves room for every connection
  // between iterations.
  options.max_idle_connections = state.range(0);
  platform::CurlClient client(options);
  std::string url = Server().Url("/api/v1/query");
  RunConcurrent(state, ioc, [&]() -> asio::awaitable<bool> {
    platform::ClientRequest request{"GET", url, {}};
    platform::Result<platform::ClientAnswer> r = co_await client.Send(std::move(request));
    co_return r && r->body.size() == kBody.size();
  });
}
BENCHMARK(BM_CurlEngineThread)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
