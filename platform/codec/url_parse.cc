// Splitting a URL into its parts, and putting it back together.

#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/url.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace platform {
namespace {

// Inside the parser a failure carries the reason only; ParseUrl adds the "parse" prefix and
// the URL.
using Reason = Result<void>;

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Splits off "scheme:" when `text` starts with one. A text whose first byte cannot start a
// scheme, or that meets a byte no scheme may hold before any ":", has no scheme at all.
Reason SplitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  *rest = text;
  if (text.starts_with(':')) return Fail("missing protocol scheme");
  const size_t length = SchemeLength(text);
  if (length == 0) return {};
  *scheme = AsciiLowerCase(text.substr(0, length));
  *rest = text.substr(length + 1);
  return {};
}

// A port, with its leading ":", must be empty or all digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAsciiAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Reason ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    // An IPv6 zone ("%25" and what follows, up to "]") allows more than the address does.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> a = Unescape(host.substr(0, zone), UrlPart::kHost);
      if (!a) return a.error();
      Result<std::string> b = Unescape(host.substr(zone, close - zone), UrlPart::kZone);
      if (!b) return b.error();
      Result<std::string> c = Unescape(host.substr(close), UrlPart::kHost);
      if (!c) return c.error();
      *out = *a + *b + *c;
      return {};
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
  }
  Result<std::string> decoded = Unescape(host, UrlPart::kHost);
  if (!decoded) return decoded.error();
  *out = std::move(*decoded);
  return {};
}

Reason ParseAuthority(std::string_view authority, Url* url) {
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Reason r = ParseHost(host, &url->host); !r) return r;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo");
  // Only the escapes are checked here; the userinfo is kept as written.
  const size_t colon = userinfo.find(':');
  if (Result<std::string> user = Unescape(userinfo.substr(0, colon), UrlPart::kUserPassword);
      !user) {
    return user.error();
  }
  if (colon != std::string_view::npos) {
    Result<std::string> password = Unescape(userinfo.substr(colon + 1), UrlPart::kUserPassword);
    if (!password) return password.error();
  }
  url->userinfo.assign(userinfo);
  url->has_userinfo = true;
  return {};
}

// Stores a decoded component and, when the text as written is not what escaping the decoded
// form would give, the text itself.
Reason SetDecoded(std::string_view raw, UrlPart part, std::string* decoded, std::string* kept) {
  Result<std::string> unescaped = Unescape(raw, part);
  if (!unescaped) return unescaped.error();
  *decoded = std::move(*unescaped);
  if (Escape(*decoded, part) == raw) {
    kept->clear();
  } else {
    kept->assign(raw);
  }
  return {};
}

Reason Parse(std::string_view text, Url* url) {
  if (HasControlByte(text)) return Fail("invalid control character in URL");
  if (text == "*") {
    url->path = "*";
    return {};
  }
  std::string_view rest;
  if (Reason r = SplitScheme(text, &url->scheme, &rest); !r) return r;

  const size_t question = rest.find('?');
  if (question != std::string_view::npos && question + 1 == rest.size()) {
    url->force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url->raw_query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url->scheme.empty()) {
      url->opaque.assign(rest);
      return {};
    }
    // "a:b/c" without a scheme would read back as scheme "a"; refuse rather than mislead.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  const bool has_authority =
      rest.starts_with("//") && (!url->scheme.empty() || !rest.starts_with("///"));
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Reason r = ParseAuthority(authority, url); !r) return r;
  } else if (!url->scheme.empty() && rest.starts_with("/")) {
    url->omit_host = true;
  }
  return SetDecoded(rest, UrlPart::kPath, &url->path, &url->raw_path);
}

// Whether `raw` is a valid spelling of `decoded` in `part`: it holds only bytes that may
// appear in `part` as written (escapes and sub-delimiters included) and decodes to `decoded`.
bool IsSpelling(const std::string& raw, const std::string& decoded, UrlPart part) {
  if (raw.empty()) return false;
  for (unsigned char c : raw) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    if (ShouldEscape(c, part)) return false;
  }
  const Result<std::string> again = Unescape(raw, part);
  return again && *again == decoded;
}

}  // namespace

size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAsciiAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  const size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  if (Reason r = Parse(before, &url); !r) {
    return Fail("parse " + Quote(before) + ": " + r.error().message());
  }
  if (hash != std::string_view::npos) {
    if (Reason r =
            SetDecoded(text.substr(hash + 1), UrlPart::kFragment, &url.fragment, &url.raw_fragment);
        !r) {
      return Fail("parse " + Quote(text) + ": " + r.error().message());
    }
  }
  return url;
}

HostPort SplitHostPort(std::string_view host_port) {
  HostPort out{host_port, {}};
  const size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    out.port = host_port.substr(colon + 1);
    out.host = host_port.substr(0, colon);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

std::optional<HttpUrl> ReadHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !EqualsIgnoreAsciiCase(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority ends at the first "/" or "?" (a plain loop: find_first_of searches the
  // set once per byte of the text).
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?') ++end;
  if (end == rest.size()) end = std::string_view::npos;
  HttpUrl out;
  out.authority = rest.substr(0, end);
  out.target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  const std::string_view a = out.authority;
  if (a.empty() || a.find('@') != std::string_view::npos) return std::nullopt;
  const HostPort split = SplitHostPort(a);
  // A port that is not all digits stays in the host: a ":" left there outside brackets, or
  // brackets not taken off, mean the authority is not host[:digits].
  const bool bracketed = a.front() == '[';
  if (bracketed ? split.host.data() != a.data() + 1
                : split.host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (split.host.empty()) return std::nullopt;
  out.host = split.host;
  out.port = split.port.empty() ? std::string_view("80") : split.port;
  return out;
}

std::string Url::Hostname() const { return std::string(SplitHostPort(host).host); }

std::string Url::Port() const { return std::string(SplitHostPort(host).port); }

std::string Url::EscapedPath() const {
  if (IsSpelling(raw_path, path, UrlPart::kPath)) return raw_path;
  if (path == "*") return "*";
  return Escape(path, UrlPart::kPath);
}

std::string Url::EscapedFragment() const {
  if (IsSpelling(raw_fragment, fragment, UrlPart::kFragment)) return raw_fragment;
  return Escape(fragment, UrlPart::kFragment);
}

std::string Url::RequestUri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    const bool with_userinfo = has_userinfo || !userinfo.empty();
    if ((!scheme.empty() || !host.empty() || with_userinfo) &&
        !(omit_host && host.empty() && !with_userinfo)) {
      if (!host.empty() || !path.empty() || with_userinfo) out += "//";
      if (with_userinfo) {
        out += userinfo;
        out.push_back('@');
      }
      out += Escape(host, UrlPart::kHost);
    }
    const std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    // A relative path whose first segment holds ":" would read back as a scheme.
    if (out.empty()) {
      const std::string_view first =
          std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

}  // namespace platform
