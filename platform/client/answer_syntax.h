// The syntax of an answer's head that AnswerParser reads (answer_parser.cc, answer_body.cc):
// character classes, field lines, numbers. Internal to platform/client.

#ifndef SCOPEGATE_PLATFORM_CLIENT_ANSWER_SYNTAX_H_
#define SCOPEGATE_PLATFORM_CLIENT_ANSWER_SYNTAX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/word.h"

namespace platform::answer_syntax {

namespace http = boost::beast::http;

inline constexpr std::size_t kMaxFoldedValue = 4096;

// Not allowed in a field value or a reason phrase: the controls but HTAB, and DEL.
inline constexpr std::array<bool, 256> kControl = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}();

inline bool IsControl(char c) { return kControl[static_cast<unsigned char>(c)]; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// `text` equals `lower` (lower-case letters and '-') but for the case of its letters; eight
// bytes at a time, as every name compared is at least that long. With each byte of `text`
// set to lower case by or-ing 0x20, only a letter can turn into a letter, only '-' or CR into
// '-', and no CR is in a value or a name.
inline bool NameIs(std::string_view text, std::string_view lower) {
  const std::size_t n = lower.size();
  if (text.size() != n) return false;
  constexpr std::uint64_t kLower = 0x20 * kByteOnes;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if ((LoadWord(text.data() + i) | kLower) != LoadWord(lower.data() + i)) return false;
  }
  return (LoadWord(text.data() + n - 8) | kLower) == LoadWord(lower.data() + n - 8);
}

// Whether [p, p + n) holds only what a field value may: no control but HTAB, no DEL; a CR
// only as a fold's, CR LF, whose LF is passed over. Eight bytes at a time while none of them
// is below 0x20 or DEL (tested without looking at each), then byte by byte from the first
// eight that hold one.
inline bool ValueIsClean(const char* p, std::size_t n) {
  auto clean = [](std::uint64_t x) {
    const std::uint64_t del = x ^ (0x7f * kByteOnes);
    return ((((x - 0x20 * kByteOnes) & ~x) | ((del - kByteOnes) & ~del)) & kByteHighs) == 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!clean(LoadWord(p + i))) break;
  }
  // The last bytes as the eight that end the value, some of them looked at already.
  if (i + 8 > n && n >= 8 && clean(LoadWord(p + n - 8))) return true;
  for (; i < n; ++i) {
    if (p[i] == '\r') {
      ++i;
    } else if (IsControl(p[i])) {
      return false;
    }
  }
  return true;
}

inline bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Checks the syntax of one field, [begin, end) of `d`: `name ":" value`, the value's lines
// joined by obs-folds (CRLF and whitespace, which the caller has seen to). Returns the
// colon's position, or 0 with the failure in `ec`. REQUIRES: a CR in [begin, end].
inline std::size_t CheckField(const char* d, std::size_t begin, std::size_t end,
                              boost::system::error_code& ec) {
  // A CR (no token character) ends the name at `end` if nothing before.
  std::size_t i = begin;
  while (IsHttpTokenChar(d[i])) ++i;
  if (i == begin || i == end || d[i] != ':') {
    ec = http::error::bad_field;
    return 0;
  }
  if (!ValueIsClean(d + i + 1, end - i - 1)) {
    ec = http::error::bad_value;
    return 0;
  }
  return i;
}

// One piece of a value (between folds), trimmed of its whitespace: [*s, *e).
inline void Trim(const char* d, std::size_t* s, std::size_t* e) {
  while (*s < *e && IsSpace(d[*s])) ++*s;
  while (*e > *s && IsSpace(d[*e - 1])) --*e;
}

}  // namespace platform::answer_syntax

#endif  // SCOPEGATE_PLATFORM_CLIENT_ANSWER_SYNTAX_H_
