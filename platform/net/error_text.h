// How a socket's failures read, and what kind of failure they are.
//
// Pure functions of the error code; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_NET_ERROR_TEXT_H_
#define SCOPEGATE_PLATFORM_NET_ERROR_TEXT_H_

#include <string>

#include <boost/system/error_code.hpp>

#include "platform/result/result.h"

namespace platform {

// The C library's message for `ec` with a lower-case first letter ("address
// already in use", "connection reset by peer"), as the failures of the server and
// the clients show it.
std::string ErrorText(const boost::system::error_code& ec);

// The kind of a failure `ec` met on a connection that was already made: kCancelled
// for an aborted operation, kTimeout for a time limit of the system, kReset for a
// connection closed, reset or cut short by the peer (end of stream included),
// kConnect for an address that cannot be reached, else kOther. A failure met while
// connecting is kConnect whatever its code: the caller says so.
Failure::Kind ErrorKind(const boost::system::error_code& ec);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_NET_ERROR_TEXT_H_
