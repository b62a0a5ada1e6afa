#include "platform/text/percent.h"

#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace platform {

namespace {

// The rules, applied once per byte and set when the table below is made.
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

struct EncodeTable {
  bool encode[kSets][256];
};

constexpr EncodeTable MakeEncodeTable() {
  EncodeTable t{};
  for (int p = 0; p < kSets; ++p) {
    for (int c = 0; c < 256; ++c) {
      t.encode[p][c] = EncodeRule(static_cast<unsigned char>(c), static_cast<PercentSet>(p));
    }
  }
  return t;
}

// Escaping sits on every forwarded query: a lookup per byte, not a search of the rules.
constexpr EncodeTable kEncodeTable = MakeEncodeTable();

const bool* EncodesOf(PercentSet set) { return kEncodeTable.encode[static_cast<int>(set)]; }

}  // namespace

bool ShouldPercentEncode(unsigned char c, PercentSet set) { return EncodesOf(set)[c]; }

size_t PercentEncodedSize(std::string_view s, PercentSet set, PercentOptions options) {
  const bool* encode = EncodesOf(set);
  size_t n = s.size();
  for (unsigned char c : s) {
    if (encode[c] && !(c == ' ' && options.plus_for_blank)) n += 2;
  }
  return n;
}

void AppendPercentEncoded(std::string_view s, PercentSet set, std::string* out,
                          PercentOptions options) {
  const bool* encode = EncodesOf(set);
  const char* digits = options.lower_hex ? kLowerHexDigits : kUpperHexDigits;
  size_t i = 0;
  while (i < s.size()) {
    // The run of bytes that stay as they are goes out in one piece.
    size_t j = i;
    while (j < s.size() && !encode[static_cast<unsigned char>(s[j])]) ++j;
    out->append(s.data() + i, j - i);
    if (j == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == ' ' && options.plus_for_blank) {
      out->push_back('+');
    } else {
      const char escaped[3] = {'%', digits[c >> 4], digits[c & 15]};
      out->append(escaped, sizeof escaped);
    }
    i = j + 1;
  }
}

}  // namespace platform
