// ServerError: why the server could not listen or stopped serving, as the text
// an operator reads ("listen tcp 0.0.0.0:3101: bind: address already in use").
//
// A plain value, safe to copy and move between threads. Functions of the server
// that can fail return ServerResult<T> (boost::system::result with this error).

#ifndef SCOPEGATE_PLATFORM_HTTP_SERVER_ERROR_H_
#define SCOPEGATE_PLATFORM_HTTP_SERVER_ERROR_H_

#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace platform {

struct ServerError {
  std::string text;
};

// Lets result<T, ServerError>::value() report a missing value by throwing
// std::runtime_error with the text. The server itself never calls value()
// without checking first.
[[noreturn]] void throw_exception_from_error(const ServerError& e,
                                             const boost::source_location& loc);

template <class T>
using ServerResult = boost::system::result<T, ServerError>;

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_SERVER_ERROR_H_
