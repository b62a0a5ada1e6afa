// Simple case folding: the orbits of the table and the comparison built on them.

#include "platform/text/casefold.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each orbit, from its smallest member: SimpleFold visits the members in increasing order and
// comes back to the first.
TEST(SimpleFoldTest, StepsThroughEachOrbitInOrder) {
  const std::vector<std::vector<char32_t>> orbits = {
      {'A', 'a'},
      {'K', 'k', 0x212A},     // KELVIN SIGN
      {'S', 's', 0x17F},      // LONG S
      {0xB5, 0x39C, 0x3BC},   // MICRO SIGN, capital and small mu
      {0x3A3, 0x3C2, 0x3C3},  // capital, final and small sigma
      {0xDF, 0x1E9E},         // sharp s and its capital
      {0x100, 0x101},         // an even/odd pair
      {0x139, 0x13A},         // an odd/even pair
      {0x10400, 0x10428},     // Deseret, above U+FFFF
      {0x13A0, 0xAB70},       // Cherokee, whose folding goes to upper case
  };
  for (const auto& orbit : orbits) {
    for (size_t i = 0; i < orbit.size(); ++i) {
      EXPECT_EQ(static_cast<uint32_t>(SimpleFold(orbit[i])),
                static_cast<uint32_t>(orbit[(i + 1) % orbit.size()]))
          << std::hex << static_cast<uint32_t>(orbit[i]);
    }
  }
  // Characters that fold with no other map to themselves.
  for (char32_t alone :
       {char32_t{'1'}, char32_t{0x130}, char32_t{0x131}, char32_t{0x20AC}, char32_t{0x10FFFF}}) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(alone)), static_cast<uint32_t>(alone));
  }
}

TEST(EqualFoldTest, ComparesUnderSimpleFolding) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Project_ID", "project_id", true},
      {"project_id", "project_idx", false},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},                                   // KELVIN SIGN is a k
      {"i\xC5\xBF_admin", "is_admin", true},           // LONG S is an s
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCE\xA3", true},  // sigmas
      {"stra\xC3\x9F"
       "e",
       "STRA\xE1\xBA\x9E"
       "E",
       true},
      {"strasse",
       "stra\xC3\x9F"
       "e",
       false},                   // a full folding, not a simple one
      {"\xC4\xB0", "i", false},  // dotted capital I folds with nothing
      {"a\xFF", "a\xFF", true},  // an invalid byte equals itself
      {"a\xFF", "A\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},  // and not U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace platform
