// Unicode simple case folding: the one table the code base folds case with.
//
// Two characters are equal under case folding when they fold to the same character
// (Unicode's CaseFolding.txt, its simple foldings: statuses C and S). The characters
// that fold together form an orbit, e.g. {K, k, U+212A KELVIN SIGN} or {S, s, U+017F
// LONG S}; SimpleFold steps through one. The table (casefold_table.inc) is generated
// by gen_casefold.py beside it from the Unicode database and names its version.
//
// ASCII-only protocol words (methods, schemes, header names) compare with
// EqualsIgnoreAsciiCase (ascii.h) instead: there U+212A must not stand for "k".
//
// Pure functions over a constant table; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_CASEFOLD_H_
#define SCOPEGATE_PLATFORM_TEXT_CASEFOLD_H_

#include <string_view>

namespace platform {

// The next character of `rune`'s orbit: the smallest one above `rune`, or, past
// the largest, the smallest of all; `rune` itself when it folds with no other.
// SimpleFold('A') == 'a', SimpleFold('a') == 'A', SimpleFold('K') == 'k',
// SimpleFold('k') == U+212A, SimpleFold(U+212A) == 'K', SimpleFold('1') == '1'.
char32_t SimpleFold(char32_t rune);

// Whether `a` and `b` are equal under simple case folding, character by
// character. A byte that is not part of valid UTF-8 (see utf8.h) equals only
// the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_CASEFOLD_H_
