// Result<T>: the one shape of a function that can fail.
//
// A function that can fail returns Result<T> (Result<void> when success carries
// no value): either the T, or a Failure holding the message an operator reads,
// e.g. `parse "http://h:x": invalid port ":x" after host`. Failures are values:
// nothing is thrown on the way, and the caller decides whether to log the
// message, wrap it in its own ("reading x: " + failure.message) or turn it into
// an answer. Result is boost::system::result, so
//   if (!r) return r.error();       // pass a failure on
//   use(*r);                        // the value; REQUIRES r.has_value()
// and `return Fail("...");` or `return value;` in the function itself.
//
// Not for "absent" answers that are no failure (a cache miss, a missing
// optional field): those stay std::optional. Values, copied and moved like any;
// thread-safety is that of T.

#ifndef SCOPEGATE_PLATFORM_RESULT_RESULT_H_
#define SCOPEGATE_PLATFORM_RESULT_RESULT_H_

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace platform {

// Why something failed: a kind that code branches on, and words for an operator
// (no trailing period, no newline) that nobody branches on. The kind is set where the
// failure is met and kept when a caller wraps the message in its own
// (Fail(f.kind(), "reading x: " + f.message())); metrics and answers read the kind,
// never the words.
// Made only by Fail(): were a Failure constructible from a string, Result<std::string>
// could not tell a value from a failure.
class Failure {
 public:
  enum class Kind {
    kOther,      // none of the kinds below
    kConnect,    // no connection could be made (refused, unreachable, name not found)
    kReset,      // the peer closed or reset the connection before the exchange ended
    kTimeout,    // a time limit ran out
    kCancelled,  // the operation was cancelled: its caller went away or the service stops
    kRefused,    // the peer answered, but not with what was asked (a refusal, a bad status)
    kInvalid,    // the input (a caller's, a peer's or the configuration's) is not well formed
    kLimit,      // a bound of the service was reached (size, count, places in flight)
  };

  Failure() = default;  // no message, kind kOther; what result::error() gives for a success

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool IsConnect() const { return kind_ == Kind::kConnect; }
  bool IsReset() const { return kind_ == Kind::kReset; }
  bool IsTimeout() const { return kind_ == Kind::kTimeout; }
  bool IsCancelled() const { return kind_ == Kind::kCancelled; }
  bool IsRefused() const { return kind_ == Kind::kRefused; }
  bool IsInvalid() const { return kind_ == Kind::kInvalid; }
  bool IsLimit() const { return kind_ == Kind::kLimit; }

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  friend Failure Fail(Kind kind, std::string message);
  Failure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOther;
  std::string message_;
};

// The failure of `kind` with `message`.
inline Failure Fail(Failure::Kind kind, std::string message) {
  return Failure(kind, std::move(message));
}

// The failure with `message`, of kind kOther.
inline Failure Fail(std::string message) {
  return Fail(Failure::Kind::kOther, std::move(message));
}

// The lower-case name of `kind` ("connect", "reset", ...), as metrics label it.
inline const char* KindName(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::kConnect: return "connect";
    case Failure::Kind::kReset: return "reset";
    case Failure::Kind::kTimeout: return "timeout";
    case Failure::Kind::kCancelled: return "cancelled";
    case Failure::Kind::kRefused: return "refused";
    case Failure::Kind::kInvalid: return "invalid";
    case Failure::Kind::kLimit: return "limit";
    case Failure::Kind::kOther: break;
  }
  return "other";
}

template <typename T>
using Result = boost::system::result<T, Failure>;

// What Result::value() does on a failure: a programming error (the caller did
// not look), reported by throwing std::logic_error with the message. Code
// checks has_value() or uses operator bool and never relies on this.
[[noreturn]] inline void throw_exception_from_error(const Failure& failure,
                                                    const boost::source_location&) {
  throw std::logic_error(failure.message());
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_RESULT_RESULT_H_
