#include "platform/text/casemap.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EqualCaseMapped, RunesMatchWhenTheirLowerOrUpperMappingsDo) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/api/v1/query", "/API/V1/Query", true},
      {"ap\xC4\xB0", "api", true},  // U+0130 maps to "i" (case folding keeps it apart)
      {"\xE2\x84\xAA", "k", true},  // KELVIN SIGN maps to "k"
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},  // one rune is not two
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"ab", "abc", false},
      {"\xFF", "\xFF", true},  // invalid bytes match only themselves
      {"\xFF", "\xFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualCaseMapped(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualCaseMapped(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace platform
