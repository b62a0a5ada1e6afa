// Reading an answer's body on a pooled connection: parsing, inflating, giving the
// connection back at the body's end.

#include "platform/client/exchange.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/client/next_hop.h"
#include "platform/client/pooled_client.h"
#include "platform/client/pooled_connection.h"
#include "platform/net/error_text.h"

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Kind = Failure::Kind;

Exchange::State::State() = default;
Exchange::State::~State() = default;

Exchange::Exchange() = default;
Exchange::Exchange(PooledClient* client) : s_(std::make_unique<State>()) { s_->client = client; }
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

const Failure& Exchange::error() const {
  static const Failure kNone;
  return s_ != nullptr ? s_->error : kNone;
}

bool Exchange::End(Kind kind, std::string_view what) {
  s_->error = ExchangeFailure(kind, s_->method, s_->FinalUrl(), what);
  s_->conn.reset();
  s_->done = true;
  return false;
}

bool Exchange::Fail(Kind kind, std::string_view reason) {
  return End(kind, "reading the answer: " + std::string(reason));
}

bool Exchange::KeepEncoded() {
  if (s_ == nullptr || !s_->gzip) return false;
  // Nothing of the body has reached the inflater yet: it is handed out as it arrives.
  s_->gzip = false;
  s_->content_length = s_->encoded_length;
  return true;
}

void Exchange::Finish() {
  s_->done = true;
  if (!s_->conn) return;
  auto& p = *s_->conn->parser;
  // The parser's own reading of the head (version, Connection), not another lookup of it.
  if (p.is_done() && p.keep_alive() && s_->conn->buffer.size() == 0) {
    s_->conn->parser.reset();
    s_->client->GiveBack(std::move(s_->conn));
  } else {
    s_->conn.reset();
  }
}

std::optional<bool> Exchange::ReadNow(std::string_view* piece) {
  *piece = {};
  if (s_->done) return s_->error.message().empty();
  if (!s_->conn) {  // an answer held in memory
    if (!s_->memory_given && !s_->memory_body.empty()) {
      s_->memory_given = true;
      *piece = s_->memory_body;
      return true;
    }
    s_->done = true;
    return true;
  }
  PooledConnection& c = *s_->conn;
  auto& p = *c.parser;
  for (;;) {
    if (s_->gzip && (c.z.avail_in > 0 || c.z.avail_out == 0)) {
      c.z.next_out = reinterpret_cast<Bytef*>(c.inflated.get());
      c.z.avail_out = kPooledInflatedSize;
      int r = inflate(&c.z, Z_NO_FLUSH);
      size_t produced = kPooledInflatedSize - c.z.avail_out;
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
        return Fail(Kind::kInvalid, std::string("gzip: ") + (c.z.msg ? c.z.msg : "invalid data"));
      } else if (produced > 0) {
        *piece = std::string_view(c.inflated.get(), produced);
        return true;
      }
    }
    if (p.is_done()) {
      if (s_->gzip) return Fail(Kind::kReset, "unexpected EOF");
      Finish();
      return true;
    }
    p.get().body().data = c.raw.get();
    p.get().body().size = kPooledRawSize;
    p.get().body().more = true;
    // What arrived with the head (often the whole body) is parsed here and now.
    if (c.buffer.size() == 0) return std::nullopt;
    error_code ec;
    const size_t used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec) return Fail(Kind::kInvalid, ErrorText(ec));
    if (used == 0) return std::nullopt;  // the buffer holds too little to parse on
    if (std::optional<bool> taken = TakeParsed(piece)) return *taken;
  }
}

std::optional<bool> Exchange::TakeParsed(std::string_view* piece) {
  PooledConnection& c = *s_->conn;
  const size_t got = kPooledRawSize - c.parser->get().body().size;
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
    PooledConnection& c = *s_->conn;
    // Beast reads into what the buffer has room for (at least 512 bytes): a body that did not
    // come with its head is read a raw piece at a time, not a system call per half kilobyte.
    if (c.buffer.capacity() < kPooledRawSize) c.buffer.reserve(kPooledRawSize);
    auto [rec, n] =
        co_await http::async_read_some(c.socket, c.buffer, *c.parser, Cancellable(cancel));
    if (rec && rec != http::error::need_buffer) {
      if (Cancelled(rec)) co_return End(Kind::kCancelled, "context canceled");
      if (rec == http::error::partial_message) co_return Fail(Kind::kReset, "unexpected EOF");
      const Kind kind = ErrorKind(rec);
      co_return Fail(kind == Kind::kOther ? Kind::kInvalid : kind, ErrorText(rec));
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
      co_return Fail(Kind::kLimit, "answer longer than " + std::to_string(limit) + " bytes");
    }
    out->append(piece);
  }
}

}  // namespace platform
