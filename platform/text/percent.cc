#include "platform/text/percent.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/word.h"

namespace platform {

namespace {

// The rules, applied once per byte and set when the tables below are made.
constexpr bool EncodeRule(unsigned char c, PercentSet set) {
  if (set == PercentSet::kNonAscii) return c >= 0x80;
  if (IsAsciiAlnum(static_cast<char>(c))) return false;
  const auto in = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != chars.npos;
  };
  if ((set == PercentSet::kHost || set == PercentSet::kZone) && in("!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (in("-_.~")) return false;
  if (in("$&+,/:;=?@")) {
    switch (set) {
      case PercentSet::kPath:
        return c == '?';
      case PercentSet::kPathSegment:
        return in("/;,?");
      case PercentSet::kUserPassword:
        return in("@/?:");
      case PercentSet::kQueryComponent:
        return true;
      case PercentSet::kFragment:
        return false;
      case PercentSet::kHost:
      case PercentSet::kZone:
      case PercentSet::kNonAscii:
        return true;
    }
  }
  return !(set == PercentSet::kFragment && in("!()*"));
}

constexpr int kSets = static_cast<int>(PercentSet::kNonAscii) + 1;

struct EncodeTables {
  bool encode[kSets][256];
  // By set, plus_for_blank and lower_hex: what a byte becomes, as the bytes written (first in
  // the lowest byte, as a little-endian store puts them) and, in the top byte, how many.
  uint32_t output[kSets][2][2][256];
};

constexpr uint32_t Output(unsigned char c, bool encode, bool plus, bool lower) {
  if (!encode) return c | 1u << 24;
  if (plus && c == ' ') return '+' | 1u << 24;
  const char* digits = lower ? kLowerHexDigits : kUpperHexDigits;
  return '%' | static_cast<uint32_t>(static_cast<unsigned char>(digits[c >> 4])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(digits[c & 15])) << 16 | 3u << 24;
}

constexpr EncodeTables MakeEncodeTables() {
  EncodeTables t{};
  for (int p = 0; p < kSets; ++p) {
    for (int c = 0; c < 256; ++c) {
      const auto byte = static_cast<unsigned char>(c);
      const bool encode = EncodeRule(byte, static_cast<PercentSet>(p));
      t.encode[p][c] = encode;
      for (int plus = 0; plus < 2; ++plus) {
        for (int lower = 0; lower < 2; ++lower) {
          t.output[p][plus][lower][c] = Output(byte, encode, plus != 0, lower != 0);
        }
      }
    }
  }
  return t;
}

// Escaping sits on every forwarded query: a lookup per byte, not a search of the rules.
constexpr EncodeTables kTables = MakeEncodeTables();

const uint32_t* OutputOf(PercentSet set, PercentOptions options) {
  return kTables
      .output[static_cast<int>(set)][options.plus_for_blank ? 1 : 0][options.lower_hex ? 1 : 0];
}

// Hex digit values for decoding; 0xFF for a byte that is not one.
struct HexTable {
  uint8_t value[256];
};

constexpr HexTable MakeHexTable() {
  HexTable t{};
  for (int c = 0; c < 256; ++c) {
    const int v = HexValue(static_cast<char>(c));
    t.value[c] = v < 0 ? 0xFF : static_cast<uint8_t>(v);
  }
  return t;
}

constexpr HexTable kHex = MakeHexTable();

// Encodes `s` into `w`, which has room for 3 * s.size() + 1 bytes; returns the end of the
// encoding. Each byte is one table lookup and one 4-byte store, advanced by the width the
// table gives: no branch on what the byte is.
char* EncodeInto(std::string_view s, const uint32_t* output, char* w) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto put = [&w, output](unsigned char c) {
    const uint32_t o = output[c];
    std::memcpy(w, &o, sizeof o);
    w += o >> 24;
  };
  for (; end - p >= 4; p += 4) {
    put(p[0]);
    put(p[1]);
    put(p[2]);
    put(p[3]);
  }
  for (; p != end; ++p) put(*p);
  return w;
}

// The bytes of a word that equal `b` have their high bit set in the result. Only the lowest
// such byte is exact (a borrow may mark bytes above it), which is all a scan needs.
inline uint64_t BytesEqual(uint64_t word, unsigned char b) {
  const uint64_t x = word ^ (kByteOnes * b);
  return (x - kByteOnes) & ~x & kByteHighs;
}

// The `n` bytes at `p` as the low bytes of a word, the others zero. REQUIRES: 0 < n < 8.
inline uint64_t LoadShortWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + n - 4, sizeof hi);  // overlaps lo where n < 8: the same bytes
    return lo | uint64_t{hi} << (8 * (n - 4));
  }
  uint64_t w = static_cast<unsigned char>(p[0]);
  if (n >= 2) {
    uint16_t two;
    std::memcpy(&two, p + n - 2, sizeof two);
    w |= uint64_t{two} << (8 * (n - 2));
  }
  return w;
}

template <bool PlusAsBlank>
size_t DecodeInto(std::string_view s, std::string* out) {
  // Decoded a piece at a time into a buffer on the stack, which is appended after each piece.
  // Within a piece the text is read a word of 8 bytes at a time: the bytes before the word's
  // first "%" (or "+") are taken at once, then that escape and any that follow it directly,
  // then the next word is read from there. No input byte gives more than one output byte, so
  // a piece of kPiece bytes (one that ends inside a word or an escape goes on a few bytes
  // past it) fits, and a whole word can always be stored.
  constexpr size_t kPiece = 256;
  char buffer[kPiece + 16];
  const size_t old_size = out->size();
  const char* p = s.data();
  const char* const end = p + s.size();
  const auto special = [](char c) { return c == '%' || (PlusAsBlank && c == '+'); };
  while (p != end) {
    char* w = buffer;
    const char* const piece_end = end - p > static_cast<ptrdiff_t>(kPiece) ? p + kPiece : end;
    while (p < piece_end) {
      const size_t left = static_cast<size_t>(end - p);
      size_t taken = 8;
      uint64_t word;
      if (left >= 8) {
        word = LoadWord(p);
      } else {
        // The bytes past the text's end read as zeros, which are never a "%" or a "+".
        word = LoadShortWord(p, left);
        taken = left;
      }
      uint64_t marks = BytesEqual(word, '%');
      if constexpr (PlusAsBlank) marks |= BytesEqual(word, '+');
      std::memcpy(w, &word, sizeof word);
      if (marks == 0) {
        p += taken;
        w += taken;
        continue;
      }
      const size_t plain = static_cast<size_t>(std::countr_zero(marks)) / 8;
      p += plain;
      w += plain;
      do {
        if (PlusAsBlank && *p == '+') {
          *w++ = ' ';
          ++p;
          continue;
        }
        const uint8_t hi = end - p >= 3 ? kHex.value[static_cast<unsigned char>(p[1])] : 0xFF;
        const uint8_t lo = end - p >= 3 ? kHex.value[static_cast<unsigned char>(p[2])] : 0xFF;
        if ((hi | lo) > 15) {
          out->resize(old_size);
          return static_cast<size_t>(p - s.data());
        }
        *w++ = static_cast<char>(hi << 4 | lo);
        p += 3;
      } while (p < piece_end && special(*p));
    }
    out->append(buffer, static_cast<size_t>(w - buffer));
  }
  return std::string_view::npos;
}

}  // namespace

bool ShouldPercentEncode(unsigned char c, PercentSet set) {
  return kTables.encode[static_cast<int>(set)][c];
}

size_t PercentEncodedSize(std::string_view s, PercentSet set, PercentOptions options) {
  const uint32_t* output = OutputOf(set, options);
  size_t n = 0;
  for (const unsigned char c : s) n += output[c] >> 24;
  return n;
}

void AppendPercentEncoded(std::string_view s, PercentSet set, std::string* out,
                          PercentOptions options) {
  const uint32_t* output = OutputOf(set, options);
  // Written a piece at a time into a buffer of the piece's longest encoding, then appended:
  // one pass over the text, and one append per piece instead of one per run.
  constexpr size_t kPiece = 256;
  char buffer[3 * kPiece + 1];
  while (!s.empty()) {
    const std::string_view piece = s.substr(0, kPiece);
    s.remove_prefix(piece.size());
    const char* end = EncodeInto(piece, output, buffer);
    out->append(buffer, static_cast<size_t>(end - buffer));
  }
}

size_t AppendPercentDecoded(std::string_view s, bool plus_as_blank, std::string* out) {
  if (plus_as_blank) return DecodeInto<true>(s, out);
  // A path seldom holds an escape: one search for "%" then, and the text as it is.
  if (s.find('%') == std::string_view::npos) {
    out->append(s);
    return std::string_view::npos;
  }
  return DecodeInto<false>(s, out);
}

}  // namespace platform
