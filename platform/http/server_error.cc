/*
 * Turns a ServerError into a thrown std::runtime_error that carries its text and the given source
 * location.
 */
#include "platform/http/server_error.h"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace platform {

void throw_exception_from_error(const ServerError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text), loc);
}

}  // namespace platform
