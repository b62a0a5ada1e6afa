#include "platform/http/server_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/connection_registry.h"
#include "platform/http/watch_armer.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

ServerConnection::ServerConnection(asio::ip::tcp::socket s, const ServerOptions& o,
                                   ConnectionRegistry& r)
    : socket_(std::move(s)),
      options_(o),
      registry_(r),
      watch_armer_(&asio::use_service<WatchArmer>(static_cast<asio::io_context&>(
          asio::query(socket_.get_executor(), asio::execution::context)))),
      watchdog_(socket_.get_executor()) {
  phase_since_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  registry_.Register(this);
}

ServerConnection::~ServerConnection() {
  EndRequest();
  registry_.ReleaseHeaderBytes(this);
  registry_.Unregister(this);
}

void ServerConnection::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  // A later deadline is seen when the armed one passes; an earlier one must
  // re-arm the timer now.
  if (t < armed_) watchdog_.cancel();
}

void ServerConnection::EnterPhase(Phase p, Clock::time_point now) {
  phase_since_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  phase_.store(p, std::memory_order_seq_cst);
}

void ServerConnection::AddHeaderBytes(size_t n) { registry_.AddHeaderBytes(this, n); }

void ServerConnection::HeaderDone() { registry_.ReleaseHeaderBytes(this); }

RequestParser& ServerConnection::NewParser() {
  RequestParser& parser = parser_storage_.emplace(std::piecewise_construct, std::make_tuple(),
                                                  std::make_tuple(FieldAllocator<char>(&fields_)));
  parser.header_limit(static_cast<uint32_t>(options_.header_block_limit));
  parser.body_limit(options_.body_limit);
  return parser;
}

void ServerConnection::BeginRequest() {
  parser_ = &*parser_storage_;
  body_ = Body::kUnread;
  body_error_ = {};
  continue_sent_ = false;
  writer_.Reset(this, &parser_->get());
}

ResponseWriter& ServerConnection::RefusalWriter() {
  writer_.Reset(this, nullptr);
  return writer_;
}

RequestContext* ServerConnection::NewContext(std::string_view target) {
  // Filled in place, the previous request's context made empty (EndRequest): no
  // context is made, moved or destroyed per request.
  RequestContext& ctx =
      context_storage_ ? *context_storage_ : context_storage_.emplace(RequestContext{});
  if (ctx.ParseTarget(target)) return &ctx;
  ctx.Clear();
  return nullptr;
}

HttpResponse& ServerConnection::NewResponse() {
  return response_storage_.emplace(std::piecewise_construct, std::make_tuple(),
                                   std::make_tuple(FieldAllocator<char>(&fields_)));
}

size_t ServerConnection::EndRequest() {
  const size_t body_capacity = parser_storage_ ? parser_storage_->get().body().capacity() : 0;
  parser_ = nullptr;
  writer_.Reset(nullptr, nullptr);
  // Each goes before what it refers to: the context (the request's target),
  // then the response and the parser, then the fields they were laid out in.
  // The context is kept empty for the next request.
  if (context_storage_) context_storage_->Clear();
  response_storage_.reset();
  parser_storage_.reset();
  fields_.Reset();
  return body_capacity;
}

asio::awaitable<void> RunWatchdog(ServerConnection& c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    c.armed_ = c.deadline_;
    c.watchdog_.expires_at(c.armed_);
    co_await c.watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    if (Clock::now() >= c.deadline_) {
      // The operation in progress fails; the session then ends.
      c.timed_out_ = true;
      c.deadline_ = Clock::time_point::max();
      error_code ignored;
      c.socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      c.socket_.cancel(ignored);
    }
  }
}

}  // namespace platform
