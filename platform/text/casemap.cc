#include "platform/text/casemap.h"

#include <locale.h>
#include <wctype.h>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform {

namespace {

// Unicode case mapping comes from the C library's built-in UTF-8 locale; the
// locale object is made once and never changed. Without it, only ASCII
// letters map.
locale_t CaseLocale() {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kLocale;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at s[i] and advances i past it. A byte that does
// not start a well-formed sequence yields kInvalid and advances by one.
char32_t NextRune(std::string_view s, size_t& i) {
  const DecodedRune d = DecodeRune(s.substr(i));
  i += d.width;
  return d.valid() ? d.rune : kInvalid;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return static_cast<unsigned char>(AsciiToLower(static_cast<char>(r)));
  locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return static_cast<unsigned char>(AsciiToUpper(static_cast<char>(r)));
  locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

bool EqualCaseMapped(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const size_t i0 = i, j0 = j;
    const char32_t ra = NextRune(a, i);
    const char32_t rb = NextRune(b, j);
    if (ra == kInvalid || rb == kInvalid) {
      if (ra != rb || a[i0] != b[j0]) return false;
      continue;
    }
    if (ra == rb) continue;
    if (ToLowerRune(ra) != ToLowerRune(rb) && ToUpperRune(ra) != ToUpperRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform
