// Cookie header reading and writing (RFC 6265, section 4.2, with the usual leniency).

#include "platform/codec/cookie.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ascii.h"

namespace platform {
namespace {

// An empty name fails too, so a piece such as "=x" is passed over even when the caller asks for an
// empty name.
bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

// Blank and comma pass here, which is why FormatCookie has to check for them separately and quote.
bool IsValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::string FindCookie(const std::vector<std::string_view>& cookie_lines, std::string_view name) {
  for (std::string_view line : cookie_lines) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      const std::string_view cookie = TrimBlanks(line.substr(0, semi));
      // Advances before any `continue` below, or the loop would never end. The last piece needs
      // its own case: npos + 1 wraps to 0 and would yield the same line again.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (cookie.empty()) continue;
      const size_t eq = cookie.find('=');
      const std::string_view cookie_name = TrimBlanks(cookie.substr(0, eq));
      if (cookie_name != name || !IsValidName(cookie_name)) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : cookie.substr(eq + 1);
      // The size check keeps a lone quote from matching as both ends; it stays in the value and
      // fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool well_formed = true;
      for (char c : value) well_formed = well_formed && IsValueByte(c);
      // Otherwise the search goes on: `a="x; a=y` gives "y" for a.
      if (well_formed) return std::string(value);
    }
  }
  return std::string();
}

std::string FormatCookie(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 3);
  for (char c : name) out.push_back(c == '\r' || c == '\n' ? '-' : c);
  out.push_back('=');
  std::string clean;
  clean.reserve(value.size());
  for (char c : value) {
    if (IsValueByte(c)) clean.push_back(c);
  }
  // Tested after the dropping, so `a "b` becomes `"a b"`, which FindCookie reads back as `a b`.
  const bool quote = clean.find_first_of(" ,") != std::string::npos;
  if (quote) out.push_back('"');
  out += clean;
  if (quote) out.push_back('"');
  return out;
}

}  // namespace platform
