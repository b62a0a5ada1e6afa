// Reading the listen address: "host:port" text turned into the endpoint to
// bind, the way the service's operators write it.
//
// "host:port" or "[v6]:port"; an empty host means every interface (IPv6 and
// IPv4 on one dual-stack socket where the machine has IPv6); the empty address
// means every interface, port 80. A port is a decimal number in 0..65535 or a
// service name. Stateless; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_LISTEN_ADDRESS_H_
#define SCOPEGATE_PLATFORM_HTTP_LISTEN_ADDRESS_H_

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/result/result.h"

namespace platform {

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  // The address as error texts show it: ":3101" for every interface, else
  // "127.0.0.1:3101" or "[::1]:3101".
  std::string text;
  // Every interface was asked for: an IPv6 endpoint must also take IPv4.
  bool dual_stack = false;
};

// Reads `address` and resolves its host and port (a blocking lookup: call it
// before serving, not on an io_context thread that serves). Fails with texts
// such as "listen tcp: address 127.0.0.1: missing port in address" or
// "listen tcp: address 65536: invalid port". Prefers an IPv4 endpoint when
// the host names both kinds.
Result<ListenAddress> ReadListenAddress(const boost::asio::any_io_executor& ex,
                                        std::string_view address);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_LISTEN_ADDRESS_H_
