#include "querylang/regex_budget.h"

namespace querylang {

std::string RegexBudget::OverMessage() const {
  return "regular expressions of the request exceed its budget of " + std::to_string(limit_) +
         " cost units (pattern bytes, classes, repetitions and compiled instructions)";
}

int64_t PatternTextCost(std::string_view pattern) {
  int64_t cost = static_cast<int64_t>(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // An escape: the next byte is never an operator of its own.
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P')) {
        cost += RegexBudget::kUnicodeClassUnits;
      }
      ++i;
      continue;
    }
    if (c != '{') continue;
    // {n}, {n,} or {n,m}; anything else is a literal brace to RE2. The
    // numbers are capped: RE2 refuses counts above 1000 anyway.
    int64_t largest = 0;
    size_t j = i + 1;
    bool digits = false;
    while (j < pattern.size()) {
      const char d = pattern[j];
      if (d >= '0' && d <= '9') {
        int64_t n = 0;
        const size_t start = j;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && j - start < 7) {
          n = n * 10 + (pattern[j] - '0');
          ++j;
        }
        digits = true;
        if (n > largest) largest = n;
        continue;
      }
      if (d == ',') {
        ++j;
        continue;
      }
      break;
    }
    if (digits && j < pattern.size() && pattern[j] == '}') cost += largest;
  }
  return cost;
}

}  // namespace querylang
