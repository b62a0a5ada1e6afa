// Fuzz target: parse, scope and print arbitrary text. Rejection is fine;
// a crash, a sanitizer report or a broken invariant (see invariants.h) aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string violation = scopegate::testing::CheckInvariants(query);
  if (!violation.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", violation.c_str());
    std::abort();
  }
  // The all-projects rewrite must not fail on anything the parser accepts.
  platform::Result<std::string> all = scopegate::ExpressionAdjuster("").Adjust(query);
  if (all.has_value() != querylang::Parse(query).has_value()) std::abort();
  return 0;
}
