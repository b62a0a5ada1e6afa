/*
 * Binds one listening socket, accepts on the first context and runs a session coroutine for each
 * connection on the context it is dealt to. A new connection passes through the home hook, which
 * picks that context, and the serve hook, which counts it there until its coroutine ends. A failed
 * accept loop, Stop and the drain timer all end serving alike: they stop the contexts, and Run
 * then returns accept_result_.
 */
#include "platform/http/http_server.h"

#include <malloc.h>

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/accept_loop.h"
#include "platform/http/connection_registry.h"
#include "platform/http/listen_address.h"
#include "platform/http/session.h"
#include "platform/net/error_text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections closed at a time when accepting finds no descriptor free.
constexpr size_t kReclaimBatch = 8;

// REQUIRES: e is not null, since rethrowing a null exception_ptr is undefined.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs on the thread where the fault surfaced, so several serving threads may call on_fault at
// once.
void ReportFault(const ServerOptions& options, std::string_view where,
                 const std::exception_ptr& e) {
  const std::string text = "http: " + std::string(where) + ": " + ExceptionText(e);
  if (options.on_fault) {
    options.on_fault(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace

HttpServer::HttpServer(const Router& router, unsigned threads, ServerOptions options)
    : router_(router),
      options_(std::move(options)),
      registry_(std::make_unique<ConnectionRegistry>(options_)),
      contexts_(threads),
      acceptor_(contexts_.context(0)),
      drain_timer_(contexts_.context(0)) {
  // The last connection may close on any serving thread, but the timer belongs to the first
  // context, hence the post. Cancelling completes the wait armed in Shutdown, which stops the
  // contexts.
  registry_->OnDrained(
      [this] { asio::post(acceptor_.get_executor(), [this] { drain_timer_.cancel(); }); });
}

HttpServer::~HttpServer() {
  // Sessions still suspended are destroyed with the contexts, after the
  // timer the drain notice would go to.
  registry_->OnDrained(nullptr);
}

Result<void> HttpServer::Listen(std::string_view address) {
  auto read = ReadListenAddress(acceptor_.get_executor(), address);
  if (!read) return read.error();
  const tcp::endpoint& ep = read->endpoint;
  listen_text_ = read->text;
  const std::string prefix = "listen tcp " + listen_text_ + ": ";

  error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Fail(ErrorKind(ec), prefix + "socket: " + ErrorText(ec));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // Has to come before bind: with v6_only off, the one IPv6 socket takes IPv4 callers too.
  if (read->dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return Fail(ErrorKind(ec), prefix + "bind: " + ErrorText(ec));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return Fail(ErrorKind(ec), prefix + "listen: " + ErrorText(ec));
  }
  return {};
}

// Gives 0 when the acceptor is not open, since a failed lookup yields a default endpoint.
uint16_t HttpServer::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Result<void> HttpServer::Run() {
  // Applies to the whole process; 0 leaves malloc's own setting alone.
  if (options_.mmap_threshold != 0) {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(options_.mmap_threshold));
  }
  AcceptHooks hooks;
  hooks.serve = [this](tcp::socket socket) {
    auto ex = socket.get_executor();
    // Counted before the spawn, so the matching Closed cannot come first; ex is a copy because the
    // socket moves into the session.
    contexts_.Opened(ex);
    asio::co_spawn(ex, Session::Serve(std::move(socket), router_, *registry_, options_),
                   [this, ex](std::exception_ptr e) {
                     contexts_.Closed(ex);
                     if (e) ReportFault(options_, "connection", e);
                   });
  };
  // Out of descriptors: close a few of the connections idle longest.
  hooks.reclaim = [this] { return registry_->CloseLongestIdle(kReclaimBatch) != 0; };
  hooks.home = [this] { return contexts_.Next().get_executor(); };
  asio::co_spawn(acceptor_.get_executor(), AcceptLoop(acceptor_, listen_text_, std::move(hooks)),
                 [this](std::exception_ptr e, Result<void> result) {
                   if (e) {
                     ReportFault(options_, "accepting", e);
                     result = Fail(Failure::Kind::kOther,
                                   "accept tcp " + listen_text_ + ": " + ExceptionText(e));
                   }
                   // Only a failure stops the contexts: an accept loop that ends in success leaves
                   // open connections being served, as draining needs.
                   if (!result) {
                     accept_result_ = std::move(result);
                     contexts_.Stop();
                   }
                 });
  // A completion handler that throws must not end serving.
  contexts_.Run([this](std::exception_ptr e) { ReportFault(options_, "completion handler", e); });
  // Set, if at all, on the first context's thread, which is the one that called Run.
  return accept_result_;
}

void HttpServer::Stop() { contexts_.Stop(); }

void HttpServer::Shutdown(std::chrono::steady_clock::duration grace) {
  if (shutdown_called_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [this, grace] {
    error_code ignored;
    acceptor_.close(ignored);
    // The grace period starts when this posted work runs, not at the call to Shutdown.
    drain_timer_.expires_after(grace);
    // Expired or cancelled (the last connection closed): serving ends.
    drain_timer_.async_wait([this](error_code) { contexts_.Stop(); });
    // Even if this finds no connection and gives the drain notice at once, the cancel is posted,
    // so it runs after the wait above is armed.
    registry_->StartDraining();
  });
}

// shutdown_called_ covers the gap until the posted work sets the registry's own flag.
bool HttpServer::draining() const { return shutdown_called_.load() || registry_->draining(); }

int64_t HttpServer::connections_open() const { return registry_->open(); }

int64_t HttpServer::requests_in_flight() const { return registry_->in_flight(); }

// Uses default ServerOptions and blocks the caller, whose thread serves the first context.
std::string ListenAndServe(const std::string& address, const Router& router, unsigned threads) {
  HttpServer server(router, threads);
  if (auto listened = server.Listen(address); !listened) return listened.error().message();
  auto served = server.Run();
  return served ? "http: server stopped" : served.error().message();
}

}  // namespace platform
