// The UTF-8 decoder and encoder: what is valid, what width each byte gets.

#include "platform/text/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DecodeRuneTest, ValidSequencesAndInvalidBytes) {
  const struct {
    std::string_view in;
    char32_t rune;
    size_t width;
    bool valid;
  } cases[] = {
      {"", kRuneError, 0, false},
      {"a", 'a', 1, true},
      {std::string_view("\0x", 2), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},                 // smallest two-byte form
      {"\xc3\xa9x", 0xE9, 2, true},                // only the first character
      {"\xe2\x82\xac", 0x20AC, 3, true},           // euro sign
      {"\xef\xbf\xbd", kRuneError, 3, true},       // a real U+FFFD is valid
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},      // emoji
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},     // largest code point
      {"\x80", kRuneError, 1, false},              // continuation byte first
      {"\xc0\xaf", kRuneError, 1, false},          // overlong "/"
      {"\xc1\xbf", kRuneError, 1, false},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1, false},      // overlong three-byte
      {"\xf0\x80\x80\xaf", kRuneError, 1, false},  // overlong four-byte
      {"\xed\xa0\x80", kRuneError, 1, false},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1, false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1, false},  // lead byte never valid
      {"\xff", kRuneError, 1, false},
      {"\xc3", kRuneError, 1, false},              // cut short
      {"\xe2\x82", kRuneError, 1, false},          // cut short
      {"\xe2\x28\xa1", kRuneError, 1, false},      // bad second byte
      {"\xf0\x9f\x98\x28", kRuneError, 1, false},  // bad last byte
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune))
        << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
    EXPECT_EQ(d.valid(), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.valid || c.in.empty()) << testing::PrintToString(c.in);
  }
}

TEST(DecodeRuneTest, ValidUtf8LooksAtEveryCharacter) {
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9 \xe2\x82\xac"));
  EXPECT_FALSE(ValidUtf8("caf\xc3\xa9 \xe2\x82"));
  EXPECT_FALSE(ValidUtf8("ok\xffok"));
}

TEST(AppendRuneTest, EncodesAndReplacesWhatIsNoScalarValue) {
  const struct {
    char32_t rune;
    std::string_view want;
  } cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},    // surrogate
      {0x110000, "\xef\xbf\xbd"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendRune(c.rune, &out);
    EXPECT_EQ(std::string_view(out).substr(1), c.want) << std::hex << static_cast<uint32_t>(c.rune);
    if (c.rune != 0xD800 && c.rune != 0x110000) {
      const DecodedRune back = DecodeRune(c.want);
      EXPECT_EQ(static_cast<uint32_t>(back.rune), static_cast<uint32_t>(c.rune));
      EXPECT_EQ(back.width, c.want.size());
    }
  }
}

}  // namespace
}  // namespace platform
