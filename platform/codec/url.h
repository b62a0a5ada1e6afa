// URL and query-text codecs.
//
// Pure functions over text: nothing here performs I/O, keeps state between calls or allocates
// beyond the values it returns, so every function may be called from any thread at any time.
//
// Three concepts live here:
//  - escaping and unescaping by URL component (path, host, query component, ...), the shared
//    rules behind everything else;
//  - query texts ("a=1&b=2"): decoded into `Values`, a map from name to the list of that
//    name's values, and encoded back in one canonical order;
//  - whole URLs: `ParseUrl` splits a URL into its parts with the strict rules for the authority
//    (a port must be empty or all digits), and `Url::String` reassembles it; `ReadHttpUrl`
//    reads the few parts of a plain http URL that a request needs, without copying, by the
//    same rule for host and port (`SplitHostPort`).
//
// Error messages quote what they show with platform/text's Quote.
//
// Failures are values (platform/result): `ParseUrl` returns the URL or a Failure whose message
// reads `parse "<url>": <reason>`, written for operators to read.

#ifndef SCOPEGATE_PLATFORM_CODEC_URL_H_
#define SCOPEGATE_PLATFORM_CODEC_URL_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "platform/text/percent.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Escaping by component.

// The part of a URL a text belongs to; each has its own set of bytes that pass unescaped
// (platform/text/percent.h: kPath, kPathSegment, kHost, kZone, kUserPassword,
// kQueryComponent, kFragment). In kQueryComponent a blank becomes "+".
using UrlPart = PercentSet;

// Whether byte `c` must be written as %XX inside `part`.
bool ShouldEscape(unsigned char c, UrlPart part);

// Returns `s` with every byte that may not appear literally in `part` written as "%XX"
// (upper-case hex); in kQueryComponent a blank becomes "+".
std::string Escape(std::string_view s, UrlPart part);

// The length of Escape(s, part), and Escape(s, part) appended to *out without a
// temporary: the pieces of encoders that build one text from many parts.
// REQUIRES: out != nullptr.
size_t EscapedSize(std::string_view s, UrlPart part);
void AppendEscaped(std::string* out, std::string_view s, UrlPart part);

// `s` with its "%XX" escapes (and "+" as a blank in kQueryComponent) decoded, or the reason it
// cannot be, e.g. `invalid URL escape "%zz"` or, for a host, `invalid character " " in host
// name`. A "%" must be followed by two hex digits; "+" outside kQueryComponent stays "+".
Result<std::string> Unescape(std::string_view s, UrlPart part);

// The length of the scheme `text` starts with: a letter, then letters, digits, "+", "-" or ".",
// up to the first ":" (RFC 3986). 0 when `text` does not start with one, a leading ":" included.
// SchemeLength("HTTP://h/") == 4; SchemeLength("/a:b") == 0; SchemeLength("a/b:c") == 0.
size_t SchemeLength(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Query texts.

// Decoded query parameters: names in ascending byte order, each name's values in arrival order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Appends the parameters of a query text to *values: split at every "&", skip empty pieces, drop
// a piece that contains ";", split at the first "=" (none: empty value), decode "+" as blank and
// "%XX" as that byte; drop the piece when name or value holds a malformed escape. A piece "=v"
// gives the empty name. Never fails: what cannot be decoded is left out.
// REQUIRES: values != nullptr.
void ParseQuery(std::string_view text, Values* values);

// Names in ascending byte order, each name's values in order, "name=value" joined by "&";
// escaping keeps A-Z a-z 0-9 - _ . ~, turns a blank into "+", every other byte into %XX
// (upper-case hex). A name without values contributes nothing. Empty `values`: "".
std::string EncodeQuery(const Values& values);

// EncodeQuery's text appended to *out, and (at least) its length: a caller that places the
// text after something else sizes its string once. REQUIRES: out != nullptr.
void AppendEncodedQuery(const Values& values, std::string* out);
size_t EncodedQuerySize(const Values& values);

// One name or value escaped as `EncodeQuery` does it.
std::string QueryEscape(std::string_view s);

// One name or value decoded as `ParseQuery` does it; a failure on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);

// ---------------------------------------------------------------------------------------------
// URLs.

// A URL, split into its parts. The form is scheme:opaque?query#fragment for a URL whose text
// after the scheme does not begin with "/", scheme://userinfo@host/path?query#fragment otherwise.
struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // as written, before "@" (its escapes checked, not decoded)
  std::string host;      // host[:port] as written, with escapes decoded; "[::1]:80" for IPv6
  std::string path;      // decoded
  // The path as written when it differs from `Escape(path, kPath)`, else empty. If `path` is
  // changed, `EscapedPath` notices that the two no longer agree and escapes `path` afresh.
  std::string raw_path;
  std::string raw_query;  // after "?", still encoded
  std::string fragment;   // decoded

  // Rarer shapes, kept so that String() gives back what was parsed.
  std::string opaque;         // "mailto:x@y" -> "x@y"; empty for hierarchical URLs
  bool has_userinfo = false;  // "http://@h/" has an empty userinfo, "http://h/" has none
  bool omit_host = false;     // "file:/x": a scheme and an absolute path but no "//"
  bool force_query = false;   // the text ended in a lone "?" with nothing after it
  std::string raw_fragment;   // as written when it differs from the default escaping, else empty

  // The host without its port (and without the brackets of an IPv6 address).
  std::string Hostname() const;
  // The digits after the host's last ":" (outside brackets); empty when there is none.
  std::string Port() const;
  // The path as it goes on the wire: `raw_path` when it still decodes to `path`, else `path`
  // escaped.
  std::string EscapedPath() const;
  // The fragment as it goes on the wire, chosen like `EscapedPath`.
  std::string EscapedFragment() const;
  // The path and query as sent in a request line: "/" when the path is empty.
  std::string RequestUri() const;
  // The URL reassembled: scheme://[userinfo@]host + escaped path + ?raw_query + #fragment.
  // `ParseUrl(u.String())` gives back an equal URL.
  std::string String() const;
};

// Splits `text` into a `Url`. Relative references are accepted too (no scheme: empty
// `Url::scheme`). The authority runs from after "//" to the first "/"; userinfo ends at its last
// "@"; a port, after the host's last ":" (outside [] for IPv6), must be empty or all digits.
// Failures read `parse "<url>": <reason>` where <url> is `text` without its fragment, e.g.
//   parse "http://127.0.0.1:x": invalid port ":x" after host
//   parse "http://a b": invalid character " " in host name
//   parse "://x": missing protocol scheme
//   parse "127.0.0.1:9090": first path segment in URL cannot contain colon
// Control bytes (below 0x20, 0x7F) anywhere fail with "invalid control character in URL".
Result<Url> ParseUrl(std::string_view text);

// `host_port` ("h", "h:80", "[::1]:80", "[::1]") split at the port: the port is what follows
// the last ":" when that is all digits or nothing (else the whole text is the host), the
// host loses the brackets of an IPv6 address. Views into `host_port`.
struct HostPort {
  std::string_view host;
  std::string_view port;  // digits, or empty when none is named
};
HostPort SplitHostPort(std::string_view host_port);

// The parts of an absolute http URL that a request to it needs: views into the URL's text.
struct HttpUrl {
  std::string_view authority;  // host[:port] as written
  std::string_view host;       // without IPv6 brackets
  std::string_view port;       // "80" when the URL names none
  std::string_view target;     // path and query, "/" when the URL has neither
};

// Reads `url` when it is a plain http URL ("http://", any case) with a host, no user
// information and a port that is all digits, if any; the fragment is dropped. Reads nothing
// from the path and query: they are sent as written. Nothing (no failure) for any other URL,
// which a caller hands to a reader that knows more schemes.
std::optional<HttpUrl> ReadHttpUrl(std::string_view url);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CODEC_URL_H_
