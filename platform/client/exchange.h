// Exchange: one answer of the pooled client (pooled_client.h) being received.
//
// The answer's head has arrived when the caller gets an Exchange; its body is read through
// it piece by piece as it arrives, a gzip body inflated on the way. Move-only; destroying it
// before the body's end closes its connection, reading it to the end gives the connection
// back to the pool.
//
// A failure while the body is read ends the exchange and reads
// `<Method> "<url>": reading the answer: <reason>`, of kind kReset when the connection was
// closed or broken before the body's end, kCancelled when the read was cancelled (`<Method>
// "<url>": context canceled`), kLimit for ReadAll's bound and kInvalid for a body that does
// not parse or inflate.
//
// An Exchange belongs to the coroutine that opened it; not thread-safe.

#ifndef SCOPEGATE_PLATFORM_CLIENT_EXCHANGE_H_
#define SCOPEGATE_PLATFORM_CLIENT_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/result/result.h"

namespace platform {

class PooledClient;
struct PooledConnection;  // a pooled connection; opaque here

class Exchange {
 public:
  Exchange();
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  // Why the last Read or ReadAll failed; a Failure without message while none did.
  const Failure& error() const;
  int status() const { return s_ != nullptr ? s_->status : 0; }
  // The answer's Content-Type ("" when absent); valid until the first Read.
  std::string_view content_type() const {
    return s_ != nullptr ? s_->content_type : std::string_view();
  }
  // The length of the body Read hands out when known before reading it: the upstream's
  // Content-Length for an answer that is not gzip-encoded, or that is kept encoded.
  std::optional<std::uint64_t> content_length() const {
    return s_ != nullptr ? s_->content_length : std::nullopt;
  }

  // Asks for the body as it came: a gzip-encoded answer is then read compressed, not
  // inflated, for a caller that takes gzip itself. Returns true when the body Read hands out
  // is gzip-encoded from now on (the answer was), false when it is the plain body anyway.
  // REQUIRES: called before the first Read or ReadNow.
  bool KeepEncoded();

  // The next piece of the body. Returns true with a piece (non-empty, valid until the next
  // call) or with an empty piece at the body's end; returns false with the failure in error()
  // when reading fails or is cancelled.
  boost::asio::awaitable<bool> Read(std::string_view* piece,
                                    boost::asio::cancellation_slot cancel = {});

  // Read, when the next piece needs nothing read from the connection: the bytes that came
  // with the head hold it, or the body has ended. Returns Read's outcome then, and nothing
  // when Read has to wait (having changed nothing that Read would not).
  std::optional<bool> ReadNow(std::string_view* piece);

  // Reads the rest of the body into *out (appended). Fails, as Read does, or with
  // `... : answer longer than N bytes` when the body exceeds `limit`.
  boost::asio::awaitable<bool> ReadAll(std::string* out, std::size_t limit,
                                       boost::asio::cancellation_slot cancel = {});

 private:
  friend class PooledClient;

  // Everything an exchange holds, behind one pointer: an Exchange is moved several times on
  // its way to the caller (out of coroutines, through the race with the caller's watch), and
  // each move is then a pointer's.
  struct State {
    State();
    ~State();

    // The final hop's URL, for failure texts: the one given to Open, or the last redirect's.
    std::string_view FinalUrl() const { return redirect_url.empty() ? url : redirect_url; }

    PooledClient* client = nullptr;
    std::unique_ptr<PooledConnection> conn;
    bool done = false;
    Failure error;
    std::string method;  // the first hop's, for failure texts
    std::string_view url;
    std::string redirect_url;
    int status = 0;
    std::string_view content_type;  // kept by the connection
    std::optional<std::uint64_t> content_length;
    std::optional<std::uint64_t> encoded_length;  // a gzip answer's own Content-Length
    bool gzip = false;                            // the body is still being inflated
    bool gzip_done = false;                       // the gzip member ended; what follows is dropped
    std::string memory_body;                      // an answer obtained through the fallback client
    bool memory_given = false;
  };

  class Spares;  // states kept for reuse, per thread

  // An exchange of `client`, with its state (a fresh one, or one kept by this thread).
  explicit Exchange(PooledClient* client);

  // Ends the exchange, closing its connection, with the failure `<Method> "<url>": <what>`;
  // returns false. Fail is End for a failure while the body is read.
  bool End(Failure::Kind kind, std::string_view what);
  bool Fail(Failure::Kind kind, std::string_view reason);
  void Finish();
  std::unique_ptr<State> s_;  // null only in a default-constructed or moved-from Exchange
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_EXCHANGE_H_
