// Equality under Unicode case mapping: two characters match when they are the same
// or have the same lower-case or the same upper-case mapping (UnicodeData's simple
// mappings, as the C library's built-in C.UTF-8 locale gives them). This is the rule
// of paths that are matched without regard to case, where U+0130 (I with dot above)
// maps to "i"; case folding (casefold.h), which keeps that letter apart, is the rule
// for comparing names.
//
// Pure functions; the locale object is made once and never changed. Safe from any
// thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_CASEMAP_H_
#define SCOPEGATE_PLATFORM_TEXT_CASEMAP_H_

#include <string_view>

namespace platform {

// The simple lower-case and upper-case mappings of `rune` (itself when it has none).
// Without the C.UTF-8 locale only ASCII letters map.
char32_t ToLowerRune(char32_t rune);
char32_t ToUpperRune(char32_t rune);

// Whether `a` and `b` are equal rune by rune under the mappings above. Bytes that are
// not valid UTF-8 must match exactly.
bool EqualCaseMapped(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_CASEMAP_H_
