/*
 * Decodes and encodes UTF-8 one character at a time. The decoder takes the length from the lead
 * byte, checks each following byte and gathers six bits from it, and ValidUtf8 steps through text
 * by the widths that decoding returns. The encoder splits a value the opposite way, after
 * replacing the values the decoder would refuse.
 */
#include "platform/text/utf8.h"

namespace platform {

DecodedRune DecodeRuneSlow(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  // The lead byte gives the length and the range the second byte must fall in; the
  // narrower ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates and
  // values above U+10FFFF without decoding first.
  size_t width;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, and 80..BF are continuation bytes, so these leads
  // end in kInvalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // Must precede the reads of s[1] and s[k], which would otherwise run past the view.
  if (s.size() < width) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // For E2 82 AC, rune goes from 0x2 to 0x82 here and to 0x20AC in the loop.
  rune = rune << 6 | (b1 & 0x3F);
  for (size_t k = 2; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) return kInvalid;
    rune = rune << 6 | (b & 0x3F);
  }
  return {rune, width};
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid()) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

void AppendRune(char32_t rune, std::string* out) {
  // Done before the width is chosen, so a replaced value takes the three-byte branch and is
  // written as EF BF BD.
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace platform
