// UTF-8: decoding one character (a "rune") at a time and encoding one.
//
// This is the one UTF-8 decoder of the code base. It follows the rules Go's
// unicode/utf8 package applies, so that messages, logs and PromQL literals
// agree on what is valid: a valid sequence is the shortest encoding of a
// Unicode scalar value (no overlong forms, no surrogates U+D800..U+DFFF,
// nothing above U+10FFFF). A byte that does not start a valid sequence decodes
// as U+FFFD with width 1, so a caller that steps by the width never stalls and
// sees each bad byte on its own. A valid encoding of U+FFFD itself has width 3;
// `DecodedRune::valid()` tells the two apart.
//
// Pure functions over views; no state, safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_UTF8_H_
#define SCOPEGATE_PLATFORM_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// U+FFFD, what an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the number of bytes it took.
struct DecodedRune {
  char32_t rune = kRuneError;
  size_t width = 0;  // 1..4; 0 only for an empty input

  // False for an invalid byte (U+FFFD of width 1) and for an empty input.
  bool valid() const { return !(rune == kRuneError && width <= 1); }
};

// Decodes the out-of-line (non-ASCII or empty) case of DecodeRune.
DecodedRune DecodeRuneSlow(std::string_view s);

// Decodes the first character of `s`: {rune, width} for a valid sequence,
// {U+FFFD, 1} when the first byte does not start one (a cut-short sequence
// included), {U+FFFD, 0} when `s` is empty.
inline DecodedRune DecodeRune(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) {
    return {static_cast<unsigned char>(s[0]), 1};
  }
  return DecodeRuneSlow(s);
}

// Whether every byte of `s` belongs to a valid sequence.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of `rune` to *out; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
// REQUIRES: out != nullptr.
void AppendRune(char32_t rune, std::string* out);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_UTF8_H_
