// LoopbackClient: a blocking HTTP client for the server's tests, on a real
// loopback socket, that reads answers with Beast's parser. Every read gives up
// after 10 s, so that a server fault fails a test instead of hanging it. Used
// by one test thread.

#ifndef SCOPEGATE_TESTS_PLATFORM_HTTP_LOOPBACK_CLIENT_H_
#define SCOPEGATE_TESTS_PLATFORM_HTTP_LOOPBACK_CLIENT_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// A blocking loopback client whose every read gives up after 10 s, so that a
// server fault fails the test instead of hanging it.
class Client {
 public:
  static constexpr int kReadSeconds = 10;

  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{kReadSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response; nullopt when the connection ends first or the input
  // is not a response. `head` reads the answer to a HEAD request (no body).
  std::optional<Response> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        if (used > 0 && !pending_.empty() && !ec) continue;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Reads until the server ends the connection and returns what came, after
  // what Read has kept; `*reset` tells whether it ended with a reset rather
  // than an orderly close.
  std::string ReadToEnd(bool* reset = nullptr) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (reset) *reset = n < 0 && errno == ECONNRESET;
      return out;
    }
  }

  // True when the server closes the connection within `ms` milliseconds
  // (what it sends first is read and dropped).
  bool ClosedWithin(int ms) {
    pending_.clear();
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

  // True when the server closed the connection: EOF (or a reset) with no
  // further bytes.
  bool SeesClose() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace platform

#endif  // SCOPEGATE_TESTS_PLATFORM_HTTP_LOOPBACK_CLIENT_H_
