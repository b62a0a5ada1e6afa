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

}  // namespace platform
