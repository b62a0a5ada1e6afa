/*
 * Holds the signatures of the callable functions in a table built at compile time and answers
 * lookups by name from it. A second compile-time table maps a first letter to the run of entries
 * that begin with it, so a lookup scans one short run instead of the whole table. Static
 * assertions tie the two together: an edit that breaks the order or the count stops the build. The
 * argument checks work from the listed types and the variadic number of an entry.
 */
#include "querylang/functions.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace querylang {
namespace {

constexpr ValueType kS = ValueType::kScalar;
constexpr ValueType kV = ValueType::kVector;
constexpr ValueType kM = ValueType::kMatrix;
constexpr ValueType kT = ValueType::kString;

// Unused slots of arg_storage stay value-initialized, so only arg_count tells how many are real. A
// list longer than the five slots would index past the array, which constant evaluation rejects at
// build time; label_replace fills all five.
constexpr Function F(std::string_view name, std::initializer_list<ValueType> args, int variadic,
                     ValueType ret) {
  Function f{name, {}, args.size(), variadic, ret};
  size_t i = 0;
  for (ValueType t : args) f.arg_storage[i++] = t;
  return f;
}

constexpr Function kFunctions[] = {
    F("abs", {kV}, 0, kV),
    F("absent", {kV}, 0, kV),
    F("absent_over_time", {kM}, 0, kV),
    F("acos", {kV}, 0, kV),
    F("acosh", {kV}, 0, kV),
    F("asin", {kV}, 0, kV),
    F("asinh", {kV}, 0, kV),
    F("atan", {kV}, 0, kV),
    F("atanh", {kV}, 0, kV),
    F("avg_over_time", {kM}, 0, kV),
    F("ceil", {kV}, 0, kV),
    F("changes", {kM}, 0, kV),
    F("clamp", {kV, kS, kS}, 0, kV),
    F("clamp_max", {kV, kS}, 0, kV),
    F("clamp_min", {kV, kS}, 0, kV),
    F("cos", {kV}, 0, kV),
    F("cosh", {kV}, 0, kV),
    F("count_over_time", {kM}, 0, kV),
    F("day_of_month", {kV}, 1, kV),
    F("day_of_week", {kV}, 1, kV),
    F("day_of_year", {kV}, 1, kV),
    F("days_in_month", {kV}, 1, kV),
    F("deg", {kV}, 0, kV),
    F("delta", {kM}, 0, kV),
    F("deriv", {kM}, 0, kV),
    F("exp", {kV}, 0, kV),
    F("floor", {kV}, 0, kV),
    F("histogram_count", {kV}, 0, kV),
    F("histogram_fraction", {kS, kS, kV}, 0, kV),
    F("histogram_quantile", {kS, kV}, 0, kV),
    F("histogram_sum", {kV}, 0, kV),
    F("holt_winters", {kM, kS, kS}, 0, kV),
    F("hour", {kV}, 1, kV),
    F("idelta", {kM}, 0, kV),
    F("increase", {kM}, 0, kV),
    F("irate", {kM}, 0, kV),
    F("label_join", {kV, kT, kT, kT}, -1, kV),
    F("label_replace", {kV, kT, kT, kT, kT}, 0, kV),
    F("last_over_time", {kM}, 0, kV),
    F("ln", {kV}, 0, kV),
    F("log10", {kV}, 0, kV),
    F("log2", {kV}, 0, kV),
    F("max_over_time", {kM}, 0, kV),
    F("min_over_time", {kM}, 0, kV),
    F("minute", {kV}, 1, kV),
    F("month", {kV}, 1, kV),
    F("pi", {}, 0, kS),
    F("predict_linear", {kM, kS}, 0, kV),
    F("present_over_time", {kM}, 0, kV),
    F("quantile_over_time", {kS, kM}, 0, kV),
    F("rad", {kV}, 0, kV),
    F("rate", {kM}, 0, kV),
    F("resets", {kM}, 0, kV),
    F("round", {kV, kS}, 1, kV),
    F("scalar", {kV}, 0, kS),
    F("sgn", {kV}, 0, kV),
    F("sin", {kV}, 0, kV),
    F("sinh", {kV}, 0, kV),
    F("sort", {kV}, 0, kV),
    F("sort_desc", {kV}, 0, kV),
    F("sqrt", {kV}, 0, kV),
    F("stddev_over_time", {kM}, 0, kV),
    F("stdvar_over_time", {kM}, 0, kV),
    F("sum_over_time", {kM}, 0, kV),
    F("tan", {kV}, 0, kV),
    F("tanh", {kV}, 0, kV),
    F("time", {}, 0, kS),
    F("timestamp", {kV}, 0, kV),
    F("vector", {kS}, 0, kV),
    F("year", {kV}, 1, kV),
};

// Adding an entry means raising this number. The count must also keep fitting the uint8_t cells of
// kFirstOfLetter.
static_assert(std::size(kFunctions) == 70);
// The letter index works only while entries with the same first letter are neighbours.
static_assert(std::ranges::is_sorted(kFunctions, {}, &Function::name));

// For each lower-case letter, the index of the first entry whose name begins
// with it or a later letter (every name begins with a lower-case letter).
constexpr auto kFirstOfLetter = [] {
  std::array<uint8_t, 27> first{};
  size_t i = 0;
  // The index i only moves forward, so a letter without entries gets the same start as the next
  // one. The ten names in a fill 0 to 9, so b and c both start at 10 and the run of b is empty.
  for (int letter = 0; letter < 26; ++letter) {
    while (i < std::size(kFunctions) && kFunctions[i].name[0] < 'a' + letter) ++i;
    first[letter] = static_cast<uint8_t>(i);
  }
  // The extra cell gives the run of z an end.
  first[26] = static_cast<uint8_t>(std::size(kFunctions));
  return first;
}();
static_assert(std::ranges::all_of(kFunctions, [](const Function& f) {
  return f.name[0] >= 'a' && f.name[0] <= 'z';
}));

}  // namespace

// The last listed argument of a variadic entry is optional. round lists two types with variadic 1,
// so it takes one or two arguments; label_join lists four with -1, so it takes three or more.
bool Function::AcceptsArgCount(size_t n) const {
  if (variadic == 0) return n == arg_count;
  // arg_count >= 1 for every variadic entry.
  size_t min = arg_count - 1;
  if (n < min) return false;
  return variadic < 0 || n <= min + static_cast<size_t>(variadic);
}

size_t Function::MaxArgs() const {
  if (variadic == 0) return arg_count;
  if (variadic < 0) return SIZE_MAX;
  return arg_count - 1 + static_cast<size_t>(variadic);
}

ValueType Function::ArgType(size_t index) const {
  // Indexes past the list are clamped to its last type: for label_join, index 6 becomes 3, a
  // string. For pi and time arg_count - 1 would wrap, but their MaxArgs is 0, so the precondition
  // admits no index.
  return arg_storage[std::min(index, arg_count - 1)];
}

const Function* LookupFunction(std::string_view name) {
  // The empty test must come before name[0] is read. The range test keeps letter + 1 at 26 or
  // less, inside kFirstOfLetter.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return nullptr;
  // Only the few entries of the name's first letter are compared, and only
  // those of the same length byte by byte.
  const size_t letter = static_cast<size_t>(name[0] - 'a');
  for (size_t i = kFirstOfLetter[letter]; i < kFirstOfLetter[letter + 1]; ++i) {
    if (kFunctions[i].name.size() == name.size() && kFunctions[i].name == name) {
      return &kFunctions[i];
    }
  }
  return nullptr;
}

std::span<const Function> AllFunctions() { return kFunctions; }

}  // namespace querylang
