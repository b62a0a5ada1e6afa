// RegexBudget: what checking one request's regular expressions may cost.
//
// Every label-matcher pattern is checked (and compiled, which tells whether
// the matcher accepts the empty value) on the thread serving the request.
// What that costs depends on the pattern's shape far more than on its length:
// `\pL{400}0` is 12 bytes and takes RE2 about 150 ms to compile. A
// RegexBudget bounds the whole of one request's patterns, whatever their
// number and shape, in cost units of roughly a tenth of a microsecond of
// work: each pattern is weighed before RE2 reads it (PatternTextCost), and
// its compilation is given only the program size the budget has left (RE2's
// max_mem) and charged what it built. Patterns found in the thread's cache
// of compiled patterns (regex_cache.h) cost nothing. kRequestUnits is
// measured to keep one request's regular expressions well under 50 ms of one
// core.
//
// One budget serves one request (its `query`, or all of its `match[]`
// values) and belongs to the thread serving it. Deterministic: the same
// patterns are accepted or refused alike on any machine and under any load.

#ifndef SCOPEGATE_QUERYLANG_REGEX_BUDGET_H_
#define SCOPEGATE_QUERYLANG_REGEX_BUDGET_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace querylang {

class RegexBudget {
 public:
  // The units one request may spend.
  static constexpr int64_t kRequestUnits = 300'000;

  // What each piece of work costs, in units.
  static constexpr int64_t kPatternUnits = 10;          // a pattern compiled at all
  static constexpr int64_t kUnicodeClassUnits = 1'000;  // each \p or \P class
  static constexpr int64_t kInstructionUnits = 3;       // each compiled instruction

  explicit RegexBudget(int64_t units = kRequestUnits) : limit_(units), left_(units) {}

  RegexBudget(const RegexBudget&) = delete;
  RegexBudget& operator=(const RegexBudget&) = delete;

  int64_t limit() const { return limit_; }
  int64_t left() const { return left_; }

  // Spends `units`. Returns false, and spends nothing, when fewer are left.
  bool Spend(int64_t units) {
    if (units > left_) return false;
    left_ -= units;
    return true;
  }

  // Spends `units`, as many as are left when fewer are.
  void SpendUpTo(int64_t units) { left_ -= units < left_ ? units : left_; }

  // The refusal of a query over the budget, naming the limit.
  std::string OverMessage() const;

 private:
  int64_t limit_;
  int64_t left_;
};

// What reading `pattern` costs before any program is built: a unit per byte,
// kUnicodeClassUnits per \p or \P class, and the count of every counted
// repetition ({n}, {n,}, {n,m}: the larger number), since the pattern is
// expanded that many times. Pure.
int64_t PatternTextCost(std::string_view pattern);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_REGEX_BUDGET_H_
