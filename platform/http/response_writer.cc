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
#include "platform/net/write_now.h"

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using boost::system::result;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The buffer of a response's head larger than this is given back after the
// response: one with large fields does not leave its size behind on a
// connection that may then sit idle.
constexpr size_t kKeptHeadCapacity = 4 * 1024;
// The longest body copied into the head's buffer to be written with it (see TrySend).
constexpr size_t kJoinedBodyAtMost = 2 * 1024;

}  // namespace

asio::awaitable<result<void>> ResponseWriter::Fail(error_code ec) {
  state_ = State::kFailed;
  if (conn_) conn_->SetCloseAfter();
  co_return ec;
}

std::optional<result<void>> ResponseWriter::TrySend(HttpResponse& res) {
  if (!conn_) return result<void>(error_code(asio::error::operation_not_supported));
  if (state_ != State::kNotBegun) return result<void>(error_code(asio::error::already_started));
  ServerConnection& c = *conn_;
  status_ = res.result_int();
  const bool forbidden = BodyForbidden(res.result());
  std::string& head = c.response_head();
  head.clear();
  if (FramedByServer(res)) {
    // The common case, a head without framing fields of its own: written as Beast would
    // frame it below, straight into the head buffer, `res` left as it is.
    const bool keep = req_ && res.version() >= 11 && KeepAliveAfter(c, *req_, status_);
    if (!keep) c.SetCloseAfter();
    keep_alive_ = keep;
    const unsigned version = req_ ? (req_->version() >= 11 ? 11 : 10) : res.version();
    AppendFramedHead(res, version, keep, forbidden ? 0 : res.body().size(), &head);
  } else {
    // A refusal (no request) keeps the version it was made with and ends the
    // connection.
    const bool keep = req_ && res.keep_alive() && KeepAliveAfter(c, *req_, status_);
    if (!keep) c.SetCloseAfter();
    keep_alive_ = keep;
    if (req_) res.version(req_->version() >= 11 ? 11 : 10);
    res.keep_alive(keep);
    if (forbidden) res.body().clear();
    res.prepare_payload();
    AppendHead(res, &head);
  }
  state_ = State::kBegun;
  // The response to HEAD carries the length its body would have, not the body.
  const bool no_body = forbidden || (req_ && req_->method() == http::verb::head);
  // A short body goes out in the head's buffer: one buffer is written with send(), which
  // costs the kernel less than sendmsg()'s gathering of two, by more than the copy.
  const bool joined = !no_body && res.body().size() <= kJoinedBodyAtMost;
  if (joined) head.append(res.body());
  const ResponsePieces whole{asio::buffer(head),
                             no_body || joined ? asio::const_buffer() : asio::buffer(res.body())};
  error_code ec;
  const size_t written =
      joined ? WriteNow(c.socket(), asio::buffer(head), &ec) : WriteNow(c.socket(), whole, &ec);
  if (!ec && written < asio::buffer_size(whole)) {
    // The write time limit runs from here: what WriteNow took needed no waiting.
    c.SetTimeLimit(c.options().write_timeout);
    unsent_ = Unwritten(whole, written);
    return std::nullopt;
  }
  return Sent(ec);
}

asio::awaitable<result<void>> ResponseWriter::Send(HttpResponse& res) {
  if (state_ == State::kNotBegun) {
    if (std::optional<result<void>> done = TrySend(res)) co_return *done;
  }
  if (state_ != State::kBegun) co_return error_code(asio::error::already_started);
  auto [ec, n] = co_await asio::async_write(conn_->socket(), unsent_, kTuple);
  co_return Sent(ec);
}

result<void> ResponseWriter::Sent(error_code ec) {
  ServerConnection& c = *conn_;
  c.ClearDeadline();
  unsent_ = {};
  std::string& head = c.response_head();
  if (head.capacity() > kKeptHeadCapacity) std::string().swap(head);
  if (ec) {
    // The connection closes; unlike a streamed response cut short, this one
    // has no framing a reader could take as complete.
    state_ = State::kFailed;
    c.SetCloseAfter();
    return ec;
  }
  state_ = State::kFinished;
  return {};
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
  if (!keep) c.SetCloseAfter();
  if (drop_body_) remaining_.reset();

  http::response_serializer<http::empty_body> sr(msg);
  c.SetTimeLimit(c.options().write_timeout);
  auto [ec, n] = co_await http::async_write_header(c.socket(), sr, kTuple);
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
  c.SetTimeLimit(c.options().write_timeout);
  if (chunked_) {
    char size_line[24];
    const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(len)),
                                                 asio::buffer(piece), asio::buffer("\r\n", 2)};
    std::tie(ec, std::ignore) = co_await asio::async_write(c.socket(), bufs, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(c.socket(), asio::buffer(piece), kTuple);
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
    c.SetTimeLimit(c.options().write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket(), asio::buffer("0\r\n\r\n", 5), kTuple);
    c.ClearDeadline();
    if (ec) co_return co_await Fail(ec);
  }
  state_ = State::kFinished;
  co_return result<void>{};
}

void ResponseWriter::Abort() {
  if (!conn_ || state_ == State::kFinished) return;
  state_ = State::kFailed;
  conn_->SetCloseAfter();
}

}  // namespace platform
