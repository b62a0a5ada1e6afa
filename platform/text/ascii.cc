#include "platform/text/ascii.h"

namespace platform {

std::string AsciiLowerCase(std::string_view s) {
  std::string out(s);
  AsciiLowerCaseInPlace(&out);
  return out;
}

void AsciiLowerCaseInPlace(std::string* s) {
  for (char& c : *s) c = AsciiToLower(c);
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace platform
