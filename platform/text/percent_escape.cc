/*
 * Builds the escaped copy in one pass, looking each byte up in a table made at compile time.
 */
#include "platform/text/percent_escape.h"

#include <array>

#include "platform/text/hex.h"

namespace platform {

namespace {

// Which bytes are written as "%hh".
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (size_t b = 0x80; b < t.size(); ++b) t[b] = true;
  return t;
}();

}  // namespace

std::string PercentEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!kEscaped[b]) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    // High four bits first, so 0xC3 becomes "%c3"; `b` is unsigned, which keeps both indexes
    // within 0..15.
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 15]);
  }
  return out;
}

}  // namespace platform
