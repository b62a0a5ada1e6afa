#include "querylang/functions.h"

#include <algorithm>
#include <cstdint>

namespace querylang {
namespace {

constexpr ValueType S = ValueType::kScalar;
constexpr ValueType V = ValueType::kVector;
constexpr ValueType M = ValueType::kMatrix;
constexpr ValueType T = ValueType::kString;

constexpr Function F(std::string_view name, std::initializer_list<ValueType> args, int variadic,
                     ValueType ret) {
  Function f{name, {}, args.size(), variadic, ret};
  size_t i = 0;
  for (ValueType t : args) f.arg_storage[i++] = t;
  return f;
}

constexpr Function kFunctions[] = {
    F("abs", {V}, 0, V),
    F("absent", {V}, 0, V),
    F("absent_over_time", {M}, 0, V),
    F("acos", {V}, 0, V),
    F("acosh", {V}, 0, V),
    F("asin", {V}, 0, V),
    F("asinh", {V}, 0, V),
    F("atan", {V}, 0, V),
    F("atanh", {V}, 0, V),
    F("avg_over_time", {M}, 0, V),
    F("ceil", {V}, 0, V),
    F("changes", {M}, 0, V),
    F("clamp", {V, S, S}, 0, V),
    F("clamp_max", {V, S}, 0, V),
    F("clamp_min", {V, S}, 0, V),
    F("cos", {V}, 0, V),
    F("cosh", {V}, 0, V),
    F("count_over_time", {M}, 0, V),
    F("day_of_month", {V}, 1, V),
    F("day_of_week", {V}, 1, V),
    F("day_of_year", {V}, 1, V),
    F("days_in_month", {V}, 1, V),
    F("deg", {V}, 0, V),
    F("delta", {M}, 0, V),
    F("deriv", {M}, 0, V),
    F("exp", {V}, 0, V),
    F("floor", {V}, 0, V),
    F("histogram_count", {V}, 0, V),
    F("histogram_fraction", {S, S, V}, 0, V),
    F("histogram_quantile", {S, V}, 0, V),
    F("histogram_sum", {V}, 0, V),
    F("holt_winters", {M, S, S}, 0, V),
    F("hour", {V}, 1, V),
    F("idelta", {M}, 0, V),
    F("increase", {M}, 0, V),
    F("irate", {M}, 0, V),
    F("label_join", {V, T, T, T}, -1, V),
    F("label_replace", {V, T, T, T, T}, 0, V),
    F("last_over_time", {M}, 0, V),
    F("ln", {V}, 0, V),
    F("log10", {V}, 0, V),
    F("log2", {V}, 0, V),
    F("max_over_time", {M}, 0, V),
    F("min_over_time", {M}, 0, V),
    F("minute", {V}, 1, V),
    F("month", {V}, 1, V),
    F("pi", {}, 0, S),
    F("predict_linear", {M, S}, 0, V),
    F("present_over_time", {M}, 0, V),
    F("quantile_over_time", {S, M}, 0, V),
    F("rad", {V}, 0, V),
    F("rate", {M}, 0, V),
    F("resets", {M}, 0, V),
    F("round", {V, S}, 1, V),
    F("scalar", {V}, 0, S),
    F("sgn", {V}, 0, V),
    F("sin", {V}, 0, V),
    F("sinh", {V}, 0, V),
    F("sort", {V}, 0, V),
    F("sort_desc", {V}, 0, V),
    F("sqrt", {V}, 0, V),
    F("stddev_over_time", {M}, 0, V),
    F("stdvar_over_time", {M}, 0, V),
    F("sum_over_time", {M}, 0, V),
    F("tan", {V}, 0, V),
    F("tanh", {V}, 0, V),
    F("time", {}, 0, S),
    F("timestamp", {V}, 0, V),
    F("vector", {S}, 0, V),
    F("year", {V}, 1, V),
};

static_assert(std::size(kFunctions) == 70);
static_assert(std::ranges::is_sorted(kFunctions, {}, &Function::name));

}  // namespace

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
  return arg_storage[std::min(index, arg_count - 1)];
}

const Function* LookupFunction(std::string_view name) {
  auto it = std::ranges::lower_bound(kFunctions, name, {}, &Function::name);
  if (it == std::end(kFunctions) || it->name != name) return nullptr;
  return it;
}

std::span<const Function> AllFunctions() { return kFunctions; }

}  // namespace querylang
