// The function table: the 70 functions a query may call (those Prometheus
// 2.42 knows without feature flags), with their signatures. The table is a
// compile-time constant, sorted by name; entries live for the whole program
// and may be shared freely between threads.

#ifndef SCOPEGATE_QUERYLANG_FUNCTIONS_H_
#define SCOPEGATE_QUERYLANG_FUNCTIONS_H_

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "querylang/operators.h"

namespace querylang {

struct Function {
  std::string_view name;
  std::array<ValueType, 5> arg_storage;
  size_t arg_count;  // used entries of arg_storage
  // 0: exactly arg_count arguments. n > 0: from arg_count - 1 to
  // arg_count - 1 + n. Negative: at least arg_count - 1, no maximum.
  // Arguments past the list have the list's last type.
  int variadic;
  ValueType return_type;

  std::span<const ValueType> arg_types() const { return {arg_storage.data(), arg_count}; }
  // Whether a call with `n` arguments fits the signature.
  bool AcceptsArgCount(size_t n) const;
  // The largest number of arguments the signature takes (SIZE_MAX: no limit).
  size_t MaxArgs() const;
  // The type the argument at `index` must have.
  // REQUIRES: index < MaxArgs().
  ValueType ArgType(size_t index) const;
};

// The entry named exactly `name` (letter case matters), or nullptr.
const Function* LookupFunction(std::string_view name);

// All entries, sorted by name.
std::span<const Function> AllFunctions();

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_FUNCTIONS_H_
