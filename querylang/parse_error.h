// ParseError: why a query text was rejected, with where.
//
// A plain value, safe to copy and move between threads. Functions of the
// query language that can fail return boost::system::result with this error
// (ParseResult for Parse). `text` is the message as the service answers it,
// the position included ("unknown function at position 4"); `position` is
// the byte offset in the query where reading stopped.

#ifndef SCOPEGATE_QUERYLANG_PARSE_ERROR_H_
#define SCOPEGATE_QUERYLANG_PARSE_ERROR_H_

#include <cstddef>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace querylang {

struct ParseError {
  std::string text;
  size_t position = 0;
  // A bound of the service was reached (the regular expressions' budget, the
  // printed size), rather than a fault of the text.
  bool limit = false;
  // For a refusal of the printed size: the bytes the printed text would at
  // least take; 0 otherwise.
  size_t printed = 0;
};

// Lets result<T, ParseError>::value() report a missing value by throwing
// std::invalid_argument with the text. The service checks before it reads a
// value and never relies on this.
[[noreturn]] void throw_exception_from_error(const ParseError& e,
                                             const boost::source_location& loc);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PARSE_ERROR_H_
