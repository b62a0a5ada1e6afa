// A small HTTP(S) server on 127.0.0.1 for the tests of the HTTP clients and of the service.
//
// Each connection is served on a thread of its own with blocking I/O; requests are read
// with Beast, recorded, and handed to the test's handler, which writes whatever raw answer
// bytes it wants (or none) through an Exchange. The destructor shuts every socket down and
// joins every thread, so a handler waiting on its peer ends with the server.

#ifndef SCOPEGATE_TESTS_SUPPORT_CLIENT_TEST_SERVER_H_
#define SCOPEGATE_TESTS_SUPPORT_CLIENT_TEST_SERVER_H_

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace platform::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A request as the server received it.
struct Seen {
  int connection = 0;  // which accepted connection it came on, from 0
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// How a handler answers one request.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void Write(const std::string& raw) = 0;
  // Reads and drops until the peer closes the connection (true) or `limit` passes (false).
  // The connection is not served any further afterwards.
  virtual bool WaitForClose(std::chrono::milliseconds limit) = 0;
};

using Handler = std::function<void(const Seen&, Exchange&)>;

// A latch that tests and handlers use to tell each other that something happened.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A complete answer with a Content-Length.
inline std::string Answer(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " R\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

struct TlsFiles {
  std::string certificate_chain;
  std::string private_key;
};

class TestServer {
 public:
  explicit TestServer(Handler handler, const TlsFiles* tls = nullptr)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls != nullptr) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->certificate_chain);
      tls_->use_private_key_file(tls->private_key, asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  unsigned short port() const { return port_; }

  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }

  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // TLS handshakes that failed (the client refused the server, or gave up).
  int FailedHandshakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_handshakes_;
  }

 private:
  template <typename Stream>
  class StreamExchange : public Exchange {
   public:
    StreamExchange(Stream& stream, int fd) : stream_(stream), fd_(fd) {}
    void Write(const std::string& raw) override {
      boost::system::error_code ec;
      asio::write(stream_, asio::buffer(raw), ec);
    }
    bool WaitForClose(std::chrono::milliseconds limit) override {
      done_ = true;
      auto deadline = std::chrono::steady_clock::now() + limit;
      char scratch[512];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        boost::system::error_code ec;
        stream_.read_some(asio::buffer(scratch), ec);
        if (ec) return true;
      }
      return false;
    }
    bool done() const { return done_; }

   private:
    Stream& stream_;
    int fd_;
    bool done_ = false;
  };

  void AcceptLoop() {
    for (int index = 0;; ++index) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mu_);
      if (ec || stopping_) return;
      open_fds_.push_back(socket.native_handle());
      threads_.emplace_back(
          [this, index, s = std::move(socket)]() mutable { Serve(std::move(s), index); });
    }
  }

  void Serve(tcp::socket socket, int index) {
    int fd = socket.native_handle();
    if (tls_) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        std::lock_guard<std::mutex> lock(mu_);
        ++failed_handshakes_;
      } else {
        ServeRequests(stream, fd, index);
      }
    } else {
      ServeRequests(socket, fd, index);
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }

  template <typename Stream>
  void ServeRequests(Stream& stream, int fd, int index) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      Seen seen;
      seen.connection = index;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        seen.headers.emplace(name, std::string(field.value()));
      }
      seen.body = req.body();
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      StreamExchange<Stream> exchange(stream, fd);
      handler_(seen, exchange);
      if (exchange.done()) return;
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  unsigned short port_ = 0;
  std::thread accept_thread_;

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
  int failed_handshakes_ = 0;
};

}  // namespace platform::testing

#endif  // SCOPEGATE_TESTS_SUPPORT_CLIENT_TEST_SERVER_H_
