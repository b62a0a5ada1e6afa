#include "platform/http/listen_address.h"

#include <boost/asio/error.hpp>

#include "platform/net/error_text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// `host` has no brackets and may be empty. `port` stays text, since it may be a service name, and
// is empty for "host:".
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" as the listen address is written; "[v6]:port" allowed.
boost::system::result<HostPort, std::string> SplitHostPort(std::string_view address) {
  if (address.empty()) return HostPort{"", "80"};
  size_t colon;
  std::string_view host;
  if (address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos)
      return {boost::system::in_place_error, "missing ']' in address"};
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return {boost::system::in_place_error, "missing port in address"};
    }
    // "[::1]:3101" has its bracket at 4, giving host "::1", the colon at 5 and port "3101".
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    // The last colon starts the port and the host may hold no other, so IPv6 needs brackets: "::1"
    // leaves ":" as host and is refused.
    colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return {boost::system::in_place_error, "missing port in address"};
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return {boost::system::in_place_error, "too many colons in address"};
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// False for a port written as a decimal number outside 0..65535. The resolver
// would take such a number modulo 2^16 ("99999" binds 34463, "65536" an
// ephemeral port), so the server would listen where nobody asked it to. A
// port that is not a number is a service name, which the resolver judges.
bool PortInRange(std::string_view port) {
  std::string_view digits = port;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return true;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (negative) return digits == "0";
  // Equal lengths make text order the same as numeric order, with no overflow however long the
  // input: "65536" is refused, while "00080" was cut to "80" and passes.
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

std::string EndpointText(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  const std::string p = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + a + "]:" + p : a + ":" + p;
}

}  // namespace

Result<ListenAddress> ReadListenAddress(const asio::any_io_executor& ex, std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) {
    return Fail(Failure::Kind::kInvalid,
                "listen tcp: address " + std::string(address) + ": " + split.error());
  }
  const std::string& host = split->host;
  const std::string& port = split->port;
  if (!PortInRange(port))
    return Fail(Failure::Kind::kInvalid, "listen tcp: address " + port + ": invalid port");

  error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  }
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return Fail(ErrorKind(ec),
                "listen tcp: lookup " + (host.empty() ? port : host) + ": " + ErrorText(ec));
  }
  ListenAddress out;
  out.endpoint = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      out.endpoint = r.endpoint();
      break;
    }
  }
  out.text = host.empty() ? ":" + std::to_string(out.endpoint.port()) : EndpointText(out.endpoint);
  out.dual_stack = host.empty() && out.endpoint.address().is_v6();
  return out;
}

}  // namespace platform
