/*
 * Walks the comma-separated list once, keeping the last weight seen for gzip and for the wildcard,
 * and decides only after the whole list has parsed, since one malformed weight refuses everything.
 */
#include "platform/codec/accept_encoding.h"

#include <optional>

#include "platform/text/ascii.h"

namespace platform {

namespace {

// The weight of a `q=` parameter ("1", "0.5", "0.000"); nothing when it does not read as one.
std::optional<double> ReadWeight(std::string_view v) {
  // Five characters fit a digit, the point and three decimals, so "0.1234" is refused.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  double w = v[0] - '0';
  if (v.size() == 1) return w;
  if (v[1] != '.') return std::nullopt;
  double scale = 0.1;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    w += (c - '0') * scale;
    scale /= 10;
  }
  if (w > 1) return std::nullopt;
  return w;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  std::optional<double> gzip, any;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = TrimBlanks(item.substr(0, semi));
    double weight = 1;
    if (semi != std::string_view::npos) {
      // Takes everything after the first semicolon: "gzip;q=1;x=2" hands ReadWeight "1;x=2", which
      // it rejects.
      std::string_view param = TrimBlanks(item.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        return false;  // a parameter other than the weight: not a list this reads
      }
      std::optional<double> w = ReadWeight(TrimBlanks(param.substr(2)));
      if (!w) return false;
      weight = *w;
    }
    if (EqualsIgnoreAsciiCase(coding, "gzip") || EqualsIgnoreAsciiCase(coding, "x-gzip")) {
      gzip = weight;
    } else if (coding == "*") {
      any = weight;
    }
  }
  // A listed gzip outranks the wildcard in either order: "gzip;q=0, *" ends with gzip 0 and any 1,
  // and returns false.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

}  // namespace platform
