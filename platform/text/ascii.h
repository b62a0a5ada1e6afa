// ASCII character classes and case mapping, independent of the C locale.
//
// Protocol text (methods, schemes, header names, media types, option names)
// is compared and lower-cased by these, never by <cctype>, whose answers
// depend on the process locale and which takes `int` where a `char` may be
// negative. Bytes outside ASCII are never letters here and never change case.
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_ASCII_H_
#define SCOPEGATE_PLATFORM_TEXT_ASCII_H_

#include <array>
#include <string>
#include <string_view>

namespace platform {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// `c` with an ASCII letter mapped to lower (upper) case; any other byte as is.
constexpr char AsciiToLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c + 32) : c; }
constexpr char AsciiToUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 32) : c; }

// `s` with every ASCII letter in lower case.
std::string AsciiLowerCase(std::string_view s);

// Lower-cases the ASCII letters of *s in place.
// REQUIRES: s != nullptr.
void AsciiLowerCaseInPlace(std::string* s);

namespace ascii_internal {
// RFC 9110's tchar: digits, letters and !#$%&'*+-.^_`|~, i.e. a visible ASCII character
// other than the separators ()<>@,;:\"/[]?={}.
inline constexpr std::array<bool, 256> kHttpToken = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();
}  // namespace ascii_internal

// Whether `c` may stand in an HTTP token (RFC 9110's tchar): a visible ASCII
// character other than the separators ()<>@,;:\"/[]?={}. One table lookup.
constexpr bool IsHttpTokenChar(char c) {
  return ascii_internal::kHttpToken[static_cast<unsigned char>(c)];
}

// `s` without the spaces and horizontal tabs at either end (HTTP's optional
// white space).
std::string_view TrimBlanks(std::string_view s);

// Whether `a` and `b` are equal once ASCII letters are folded to one case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_ASCII_H_
