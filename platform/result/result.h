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

// Why something failed, in words for an operator (no trailing period, no newline).
// Made only by Fail(): were a Failure constructible from a string, Result<std::string>
// could not tell a value from a failure.
class Failure {
 public:
  Failure() = default;  // no message; what result::error() gives for a success

  const std::string& message() const { return message_; }

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  friend Failure Fail(std::string message);
  explicit Failure(std::string message) : message_(std::move(message)) {}

  std::string message_;
};

// The failure with `message`.
inline Failure Fail(std::string message) { return Failure(std::move(message)); }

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
