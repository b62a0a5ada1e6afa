// Reading an answer's body on a pooled connection: parsing, inflating, giving the
// connection back at the body's end.

#include "platform/client/exchange.h"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/client/next_hop.h"
#include "platform/client/pooled_client.h"
#include "platform/client/pooled_connection.h"
#include "platform/concurrency/thread_spares.h"
#include "platform/net/error_text.h"

namespace platform {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Kind = Failure::Kind;

Exchange::State::State() = default;
Exchange::State::~State() = default;

namespace {

// A kept state has been destroyed and made anew, as a fresh one starts: it holds no
// connection and nothing of its last exchange.
constexpr size_t kKeptStates = 16;

}  // namespace

class Exchange::Spares : public ThreadSpares<std::unique_ptr<State>, kKeptStates> {};

Exchange::Exchange() = default;
// The state is one this thread kept from an ended exchange, most often: a forwarded request
// makes an exchange, whose state is then not allocated and freed each time.
Exchange::Exchange(PooledClient* client) : s_(Spares::Take()) {
  if (s_ == nullptr) s_ = std::make_unique<State>();
  s_->client = client;
}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() {
  if (s_ == nullptr) return;
  std::destroy_at(s_.get());
  std::construct_at(s_.get());
  Spares::Keep(std::move(s_));
}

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
  PooledConnection& c = *s_->conn;
  if (c.parser.is_done() && c.parser.keep_alive() && c.buffer.size() == 0) {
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
  AnswerParser& p = c.parser;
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
      } else if (c.z.avail_in > 0) {
        // Input left that inflate made nothing of, with all the room it could want.
        return Fail(Kind::kInvalid, "gzip: invalid data");
      }
    }
    // The head, or the piece handed out last (all of it inflated by now), is done with.
    c.buffer.consume(c.handed);
    c.handed = 0;
    if (p.is_done()) {
      if (s_->gzip) return Fail(Kind::kReset, "unexpected EOF");
      Finish();
      return true;
    }
    // What arrived with the head (often the whole body) is parsed here and now.
    if (c.buffer.size() == 0) return std::nullopt;
    error_code ec;
    std::string_view body;
    const size_t used =
        p.PutBody(static_cast<const char*>(c.buffer.data().data()), c.buffer.size(), &body, ec);
    if (ec == http::error::need_more) return std::nullopt;  // too little to parse on
    if (ec) return Fail(Kind::kInvalid, ErrorText(ec));
    if (body.empty() || s_->gzip_done) {  // framing, or bytes after the gzip member: dropped
      c.buffer.consume(used);
      continue;
    }
    c.handed = used;
    if (s_->gzip) {
      c.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
      c.z.avail_in = static_cast<uInt>(body.size());
      continue;
    }
    *piece = body;
    return true;
  }
}

asio::awaitable<bool> Exchange::Read(std::string_view* piece, asio::cancellation_slot cancel) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!cancel.is_connected()) cancel = (co_await asio::this_coro::cancellation_state).slot();
  for (;;) {
    if (std::optional<bool> now = ReadNow(piece)) co_return *now;
    PooledConnection& c = *s_->conn;
    // A body that did not come with its head is read a raw piece at a time, not a system call
    // per half kilobyte.
    if (c.buffer.capacity() < kPooledRawSize) c.buffer.reserve(kPooledRawSize);
    auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(ReadSize(c.buffer)),
                                                      Cancellable(cancel));
    if (rec == asio::error::eof) {
      error_code ec;
      c.parser.PutEof(ec);  // completes a body that runs to the connection's end
      if (ec) co_return Fail(Kind::kReset, "unexpected EOF");
      continue;
    }
    if (rec) {
      if (Cancelled(rec)) co_return End(Kind::kCancelled, "context canceled");
      const Kind kind = ErrorKind(rec);
      co_return Fail(kind == Kind::kOther ? Kind::kInvalid : kind, ErrorText(rec));
    }
    c.buffer.commit(n);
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
