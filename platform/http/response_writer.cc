#include "platform/http/response_writer.h"

#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/response_framing.h"
#include "platform/http/server_connection.h"

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using boost::system::result;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<result<void>> ResponseWriter::Fail(error_code ec) {
  state_ = State::kFailed;
  if (conn_) conn_->close_after = true;
  co_return ec;
}

asio::awaitable<result<void>> ResponseWriter::Begin(const http::response_header<>& head,
                                                    std::optional<uint64_t> content_length) {
  if (!conn_) co_return error_code(asio::error::operation_not_supported);
  if (state_ != State::kNotBegun) co_return error_code(asio::error::already_started);
  ServerConnection& c = *conn_;

  http::response<http::empty_body> msg(head);
  status_ = msg.result_int();
  msg.version(req_->version() >= 11 ? 11 : 10);
  msg.erase(http::field::content_length);
  msg.erase(http::field::transfer_encoding);
  msg.erase(http::field::connection);
  bool keep = KeepAliveAfter(c, *req_, status_);
  drop_body_ = req_->method() == http::verb::head || BodyForbidden(msg.result());
  if (BodyForbidden(msg.result())) {
    // No framing: these answers end with their header.
  } else if (content_length) {
    msg.content_length(*content_length);
    remaining_ = *content_length;
  } else if (msg.version() >= 11) {
    msg.chunked(true);
    chunked_ = true;
  } else {
    keep = false;  // the body ends when the connection does
  }
  msg.keep_alive(keep);
  if (!keep) c.close_after = true;
  if (drop_body_) remaining_.reset();

  http::response_serializer<http::empty_body> sr(msg);
  c.SetTimeLimit(c.options.write_timeout);
  auto [ec, n] = co_await http::async_write_header(c.socket, sr, kTuple);
  c.ClearDeadline();
  state_ = State::kBegun;  // even on failure, the server may write nothing more
  if (ec) co_return co_await Fail(ec);
  co_return result<void>{};
}

asio::awaitable<result<void>> ResponseWriter::Write(std::string_view piece) {
  if (!conn_) co_return error_code(asio::error::operation_not_supported);
  if (state_ != State::kBegun) co_return error_code(asio::error::bad_descriptor);
  if (piece.empty() || drop_body_) co_return result<void>{};
  ServerConnection& c = *conn_;
  if (remaining_) {
    if (piece.size() > *remaining_) co_return co_await Fail(http::error::body_limit);
    *remaining_ -= piece.size();
  }
  error_code ec;
  c.SetTimeLimit(c.options.write_timeout);
  if (chunked_) {
    char size_line[24];
    const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(len)),
                                                 asio::buffer(piece), asio::buffer("\r\n", 2)};
    std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, bufs, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, asio::buffer(piece), kTuple);
  }
  c.ClearDeadline();
  if (ec) co_return co_await Fail(ec);
  co_return result<void>{};
}

asio::awaitable<result<void>> ResponseWriter::Finish() {
  if (!conn_) co_return error_code(asio::error::operation_not_supported);
  if (state_ != State::kBegun) co_return error_code(asio::error::bad_descriptor);
  ServerConnection& c = *conn_;
  if (remaining_ && *remaining_ != 0) co_return co_await Fail(http::error::partial_message);
  if (chunked_ && !drop_body_) {
    c.SetTimeLimit(c.options.write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer("0\r\n\r\n", 5), kTuple);
    c.ClearDeadline();
    if (ec) co_return co_await Fail(ec);
  }
  state_ = State::kFinished;
  co_return result<void>{};
}

void ResponseWriter::Abort() {
  if (!conn_ || state_ == State::kFinished) return;
  state_ = State::kFailed;
  conn_->close_after = true;
}

}  // namespace platform
