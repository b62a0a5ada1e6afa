/*
 * Turns a ParseError into a std::invalid_argument with the same text, thrown with the given source
 * location.
 */
#include "querylang/parse_error.h"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace querylang {

void throw_exception_from_error(const ParseError& e, const boost::source_location& loc) {
  boost::throw_exception(std::invalid_argument(e.text), loc);
}

}  // namespace querylang
