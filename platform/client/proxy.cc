/*
 * Decides whether a request goes through a proxy, from variables captured once as plain strings.
 * ReadProxyEnvironment fills the struct, and the ProxyRule constructor normalizes the proxy URL
 * and sorts each bypass entry into an address list or a domain list. For and Direct then share one
 * matcher, Bypasses, which reads those lists and changes nothing. Addresses are compared as
 * 16-byte values under a bit prefix, names as suffixes beginning with a dot.
 */
#include "platform/client/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text/ascii.h"

namespace platform {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string FirstSet(const std::function<const char*(const char*)>& lookup, const char* upper,
                     const char* lower) {
  for (const char* name : {upper, lower}) {
    // A variable set to the empty string counts as unset and lets the lower-case name be tried.
    const char* v = lookup(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// A proxy value without a scheme of its own names an HTTP proxy ("proxy:3128").
std::string NormalizeProxy(std::string_view value) {
  value = TrimBlanks(value);
  if (value.empty()) return "";
  size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = AsciiLowerCase(value.substr(0, sep));
    if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h") {
      return std::string(value);
    }
  }
  return "http://" + std::string(value);
}

// Splits "host:port" or "[v6]:port"; anything else is all host.
void SplitHostPort(std::string_view entry, std::string_view* host, std::string_view* port) {
  *host = entry;
  *port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    *host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') *port = rest.substr(1);
    return;
  }
  size_t colon = entry.find(':');
  // A second colon means a bare IPv6 address: "::1" stays whole, while "example.com:8080" splits
  // into host and port.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
  }
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& lookup) {
  std::function<const char*(const char*)> get = lookup;
  if (!get) get = [](const char* name) -> const char* { return std::getenv(name); };
  ProxyEnvironment env;
  env.http_proxy = FirstSet(get, "HTTP_PROXY", "http_proxy");
  env.no_proxy = FirstSet(get, "NO_PROXY", "no_proxy");
  const char* method = get("REQUEST_METHOD");
  // A null pointer must not reach std::string, so an unset variable becomes empty text.
  env.request_method = method != nullptr ? method : "";
  return env;
}

ProxyRule::ProxyRule(const ProxyEnvironment& env)
    : proxy_(NormalizeProxy(env.http_proxy)), cgi_(!env.request_method.empty()) {
  std::string_view list = env.no_proxy;
  while (!list.empty() && !bypass_all_) {
    size_t comma = list.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder, and the list then becomes
    // empty and ends the loop.
    AddNoProxyEntry(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

bool ProxyRule::ParseAddress(std::string_view text, Address* out) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise; the size check above
  // leaves room for it.
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  unsigned char v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], v4, 4);
    a.v4 = true;
  } else if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0;
  } else {
    return false;
  }
  *out = a;
  return true;
}

bool ProxyRule::Contains(const AddressEntry& entry, const Address& address) {
  // Without this, a short IPv6 prefix such as "::/0" would also take in the mapped IPv4 addresses.
  if (entry.address.v4 != address.v4) return false;
  int bits = entry.prefix_bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((entry.address.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

void ProxyRule::AddNoProxyEntry(std::string_view raw) {
  std::string entry = AsciiLowerCase(TrimBlanks(raw));
  if (entry.empty()) return;
  if (entry == "*") {
    bypass_all_ = true;
    return;
  }

  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    AddressEntry range;
    std::string_view bits = std::string_view(entry).substr(slash + 1);
    if (ParseAddress(std::string_view(entry).substr(0, slash), &range.address) && AllDigits(bits) &&
        bits.size() <= 3) {
      // At most three digits get here, so atoi cannot overflow.
      int n = std::atoi(std::string(bits).c_str());
      int max = range.address.v4 ? 32 : 128;
      if (n <= max) {
        // An IPv4 prefix is counted after the 96 mapped bits: "/8" becomes 104.
        range.prefix_bits = range.address.v4 ? 96 + n : n;
        addresses_.push_back(range);
        return;
      }
    }
    // Not a range: kept as a name below, where it can match nothing real.
  }

  std::string_view host, port;
  SplitHostPort(entry, &host, &port);
  if (host.empty()) return;
  AddressEntry exact;
  if (ParseAddress(host, &exact.address)) {
    exact.port = std::string(port);
    addresses_.push_back(std::move(exact));
    return;
  }
  DomainEntry domain;
  // Only the star goes, so "*.example.com" becomes ".example.com" and is treated like an entry
  // written with the leading dot.
  if (host.substr(0, 2) == "*.") host.remove_prefix(1);
  domain.match_self = host.front() != '.';
  domain.suffix = domain.match_self ? "." + std::string(host) : std::string(host);
  domain.port = std::string(port);
  domains_.push_back(std::move(domain));
}

bool ProxyRule::Bypasses(std::string_view host, std::string_view port) const {
  std::string name = AsciiLowerCase(host);
  if (name == "localhost") return true;
  Address address;
  bool is_address = ParseAddress(name, &address);
  if (is_address) {
    bool loopback =
        address.v4
            ? address.bytes[12] == 127
            : address.bytes == Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}.bytes;
    // Tested before the lists, so no entry is needed for loopback and no port limits it.
    if (loopback) return true;
  }
  if (bypass_all_) return true;
  if (is_address) {
    for (const AddressEntry& e : addresses_) {
      if (Contains(e, address) && (e.port.empty() || e.port == port)) return true;
    }
  }
  for (const DomainEntry& d : domains_) {
    // The suffix includes its dot, so ".example.com" matches "a.example.com" but not
    // "badexample.com".
    bool suffix = name.size() >= d.suffix.size() &&
                  name.compare(name.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    bool self = d.match_self && std::string_view(name) == std::string_view(d.suffix).substr(1);
    if ((suffix || self) && (d.port.empty() || d.port == port)) return true;
  }
  return false;
}

Result<std::string> ProxyRule::For(std::string_view scheme, std::string_view host,
                                   std::string_view port) const {
  if (proxy_.empty()) return std::string();
  // Comes before the scheme and bypass tests: with a proxy set, a CGI environment refuses https
  // and localhost destinations as well.
  if (cgi_) {
    return Fail(Failure::Kind::kRefused, "refusing to use HTTP_PROXY value in CGI environment");
  }
  if (scheme != "http") return std::string();
  if (port.empty()) port = "80";
  if (Bypasses(host, port)) return std::string();
  return proxy_;
}

bool ProxyRule::Direct(std::string_view host, std::string_view port) const {
  if (proxy_.empty()) return true;
  // False here means "not simply direct"; PooledClient::Open then goes to Follow, where For
  // supplies the refusal.
  if (cgi_) return false;
  return Bypasses(host, port.empty() ? std::string_view("80") : port);
}

}  // namespace platform
