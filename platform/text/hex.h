// Hexadecimal digits: reading one and writing fixed-width numbers.
//
// The one home of the hex-digit helpers that escaping (URL "%XX"), quoting
// ("\xhh", "\uhhhh") and literal reading share. Pure; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_HEX_H_
#define SCOPEGATE_PLATFORM_TEXT_HEX_H_

#include <cstdint>
#include <string>

namespace platform {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value (0..15) of hex digit `c` in either case, or -1 when `c` is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` is a hex digit, in either case.
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// Appends the low 4*`digits` bits of `value` as exactly `digits` lower-case hex
// digits, most significant first: AppendHex(0x7f, 4, &s) appends "007f".
// REQUIRES: 1 <= digits <= 8, out != nullptr.
inline void AppendHex(uint32_t value, int digits, std::string* out) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHexDigits[(value >> shift) & 15]);
  }
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_HEX_H_
