// ASCII helpers, hex digits and the method word: only ASCII letters change
// case, whatever the byte.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/method_word.h"

namespace platform {
namespace {

TEST(AsciiTest, CaseMappingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowerCase("Content-TYPE: A/Z @[`{"), "content-type: a/z @[`{");
  // Bytes of UTF-8 and other high bytes never change, whatever the locale.
  EXPECT_EQ(AsciiLowerCase("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  std::string s = "HTTP";
  AsciiLowerCaseInPlace(&s);
  EXPECT_EQ(s, "http");
  EXPECT_EQ(AsciiToUpper('q'), 'Q');
  EXPECT_EQ(AsciiToUpper('\xe9'), '\xe9');

  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"X-Auth-Token", "x-auth-token", true},
      {"", "", true},
      {"Cookie", "Cookie2", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a;
}

TEST(AsciiTest, Classes) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z', lower = i >= 'a' && i <= 'z';
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower) << i;
    EXPECT_EQ(IsAsciiDigit(c), digit) << i;
    EXPECT_EQ(IsAsciiAlnum(c), upper || lower || digit) << i;
    const bool hex = digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
    EXPECT_EQ(IsHexDigit(c), hex) << i;
    if (!hex) {
      EXPECT_EQ(HexValue(c), -1) << i;
    }
  }
}

// HTTP tokens (cookie names, multipart parameter names) and the blanks around
// header values.
TEST(AsciiTest, HttpTokensAndBlanks) {
  for (char c : std::string_view("!#$%&'*+-.^_`|~09AZaz")) {
    EXPECT_TRUE(IsHttpTokenChar(c)) << c;
  }
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t\x7f\x01\x80")) {
    EXPECT_FALSE(IsHttpTokenChar(c)) << static_cast<int>(c);
  }
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimBlanks(" \t"), "");
}

TEST(HexTest, ValuesAndFixedWidthOutput) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  const struct {
    uint32_t value;
    int digits;
    std::string_view want;
  } cases[] = {
      {0x7F, 2, "7f"},
      {0x7F, 4, "007f"},
      {0xE0001, 8, "000e0001"},
      {0x1ABC, 2, "bc"},
  };
  for (const auto& c : cases) {
    std::string out = "\\x";
    AppendHex(c.value, c.digits, &out);
    EXPECT_EQ(std::string_view(out).substr(2), c.want);
  }
}

TEST(MethodWordTest, FirstLetterStaysUpperCase) {
  const struct {
    std::string_view method, want;
  } cases[] = {
      {"GET", "Get"}, {"POST", "Post"}, {"", "Get"}, {"M-SEARCH", "M-search"}, {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MethodWord(c.method), c.want) << c.method;
}

}  // namespace
}  // namespace platform
