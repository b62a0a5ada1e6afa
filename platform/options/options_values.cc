// Value types of the option parser and the number reader behind integers.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/options/options.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/quote.h"

namespace platform::options {
namespace {

// Skips a run of digits starting at *i; returns how many there were.
size_t SkipDigits(std::string_view s, size_t* i, bool hex) {
  size_t start = *i;
  while (*i < s.size() && (hex ? platform::IsHexDigit(s[*i]) : platform::IsAsciiDigit(s[*i]))) ++*i;
  return *i - start;
}

// Whether `s` (sign already removed) is a decimal or hexadecimal number in
// the accepted syntax.
bool WellFormedNumber(std::string_view s) {
  // Stricter than strtod, which also takes leading blanks and hexadecimal without an exponent:
  // "0x1p4" passes here, "0x10" does not.
  size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." fails.
  size_t mantissa_digits = SkipDigits(s, &i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa_digits += SkipDigits(s, &i, hex);
  }
  if (mantissa_digits == 0) return false;
  // In hexadecimal "e" is a digit, so the exponent is marked by "p".
  bool has_exponent = i < s.size() && platform::AsciiToLower(s[i]) == (hex ? 'p' : 'e');
  if (hex && !has_exponent) return false;
  if (has_exponent) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Exponent digits are decimal even after a hexadecimal mantissa.
    if (SkipDigits(s, &i, false) == 0) return false;
  }
  return i == s.size();
}

class Text final : public Value {
 public:
  explicit Text(std::string* target) : target_(target) {}
  platform::Result<void> Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  bool QuotedPlaceholder() const override { return true; }

 private:
  // Not owned; the string must outlive this object, as must the integer behind Int.
  std::string* target_;
};

// Reads integers as floating-point numbers: "1e3" stores 1000 and "2.9" stores 2. Whole numbers
// beyond 2^53 are rounded on the way, so 9007199254740993 becomes 9007199254740992.
class Int final : public Value {
 public:
  explicit Int(int64_t* target) : target_(target) {}
  platform::Result<void> Set(std::string_view text) override {
    const platform::Result<double> v = ReadFloat(text);
    // Returns before the assignment, so a refused text leaves the target as it was.
    if (!v) return v.error();
    *target_ = TruncateToInt64(*v);
    return {};
  }

 private:
  int64_t* target_;
};

class Custom final : public Value {
 public:
  explicit Custom(std::function<platform::Result<void>(std::string_view)> set)
      : set_(std::move(set)) {}
  // The callback alone decides what is valid, and its failure message reaches the user through
  // Parse.
  platform::Result<void> Set(std::string_view text) override { return set_(text); }

 private:
  std::function<platform::Result<void>(std::string_view)> set_;
};

}  // namespace

platform::Result<double> ReadFloat(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return platform::Fail("strconv.ParseFloat: parsing " + platform::Quote(text) + ": " +
                          std::string(why));
  };
  std::string_view s = text;
  bool negative = false;
  // Remembered because a sign is allowed before an infinity but not before "nan": "+nan" falls
  // through to the syntax check and fails there.
  bool signed_text = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_text) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (platform::EqualsIgnoreAsciiCase(s, "inf") || platform::EqualsIgnoreAsciiCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!signed_text && platform::EqualsIgnoreAsciiCase(s, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!WellFormedNumber(s)) return fail("invalid syntax");

  // The syntax is checked; strtod (in the "C" locale, which this process never
  // changes) does the correctly rounded conversion.
  std::string copy(text);
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return fail("invalid syntax");
  // ERANGE also reports results too small for a double; those are accepted, so "1e400" fails while
  // "1e-400" gives a value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  return v;
}

int64_t TruncateToInt64(double v) {
  // 2^63 is exact as a double, while the largest int64_t is not and would round up to it.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  // The two limits differ on purpose: 2^63 itself does not fit, hence ">=", but -2^63 does, hence
  // "<". Converting a double outside the range is undefined behaviour, so the cast must stay
  // behind these tests and the one for NaN.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  // Drops the fraction towards zero: -2.9 gives -2.
  return static_cast<int64_t>(v);
}

std::unique_ptr<Value> TextValue(std::string* target) { return std::make_unique<Text>(target); }

std::unique_ptr<Value> IntValue(int64_t* target) { return std::make_unique<Int>(target); }

std::unique_ptr<Value> CustomValue(std::function<platform::Result<void>(std::string_view)> set) {
  return std::make_unique<Custom>(std::move(set));
}

}  // namespace platform::options
