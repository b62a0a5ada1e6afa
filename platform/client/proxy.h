// The proxy rule of an outbound HTTP client: which proxy, if any, a request to a given URL
// goes through, as the environment variables HTTP_PROXY, NO_PROXY and REQUEST_METHOD say.
//
// The rule is a pure value: ReadProxyEnvironment captures the variables once, ProxyRule
// compiles them, and ProxyRule::For answers for one destination without touching the
// environment again. Only plain-http destinations are ever proxied; "localhost" and loopback
// addresses are always reached directly, and so is every destination that NO_PROXY lists.
//
// NO_PROXY is a comma-separated list of entries (blanks around entries ignored, letter case
// ignored): "*" matches everything; an IP address matches itself; a CIDR range ("10.0.0.0/8",
// "fd00::/8") matches the addresses inside it; a host name matches itself and its
// subdomains, while a leading "." (or "*.") matches the subdomains only. Every entry but a
// CIDR range may carry ":port" (IPv6 addresses then in brackets), and then matches that
// port only; a URL without a port has its scheme's default port.
//
// When REQUEST_METHOD is non-empty the process runs as a CGI program, where HTTP_PROXY may
// have been set by the caller through a "Proxy:" request header; a rule built from such an
// environment refuses every request rather than hand traffic to a caller-chosen proxy.
//
// Thread-safety: a ProxyRule is immutable after construction; For may be called from any
// number of threads at once.

#ifndef SCOPEGATE_PLATFORM_CLIENT_PROXY_H_
#define SCOPEGATE_PLATFORM_CLIENT_PROXY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
namespace platform {

// The proxy-related variables, as read from an environment.
struct ProxyEnvironment {
  std::string http_proxy;      // HTTP_PROXY, or http_proxy when the former is empty or unset
  std::string no_proxy;        // NO_PROXY, or no_proxy when the former is empty or unset
  std::string request_method;  // REQUEST_METHOD
};

// Reads the variables through `lookup`, which returns a variable's value or nullptr when it
// is unset. The default reads the process environment.
ProxyEnvironment ReadProxyEnvironment(
    const std::function<const char*(const char*)>& lookup = nullptr);

class ProxyRule {
 public:
  // A rule that never uses a proxy.
  ProxyRule() = default;
  explicit ProxyRule(const ProxyEnvironment& env);

  // Decides for a destination URL given by its parts: `scheme` in lower case ("http",
  // "https"), `host` without IPv6 brackets, `port` in decimal or empty for the scheme's
  // default port. The answer is the proxy URL ("http://host:port"), empty to connect
  // directly, or a failure (kRefused) when the request must not be sent at all.
  Result<std::string> For(std::string_view scheme, std::string_view host,
                          std::string_view port) const;

  // True when an http request to `host`:`port` goes straight to it, allowed: what For
  // answers with no failure and no proxy, found without building that answer.
  bool Direct(std::string_view host, std::string_view port) const;

 private:
  // An address in IPv6 form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
  struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
  };
  struct AddressEntry {
    Address address;
    int prefix_bits = 128;  // of the 16-byte form; an exact address has all 128
    std::string port;       // empty: any port
  };
  struct DomainEntry {
    std::string suffix;  // always starts with "."
    bool match_self = false;
    std::string port;  // empty: any port
  };

  static bool ParseAddress(std::string_view text, Address* out);
  static bool Contains(const AddressEntry& entry, const Address& address);
  void AddNoProxyEntry(std::string_view entry);
  bool Bypasses(std::string_view host, std::string_view port) const;

  std::string proxy_;
  bool cgi_ = false;
  bool bypass_all_ = false;
  std::vector<AddressEntry> addresses_;
  std::vector<DomainEntry> domains_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_PROXY_H_
