// HTML and percent escaping: each rule's whole table, byte by byte.

#include <string>

#include <gtest/gtest.h>

#include "platform/text/html_escape.h"
#include "platform/text/percent.h"

namespace platform {
namespace {

// Checks the five replacements by exact text, then runs the other 251 byte values one at a time,
// which must come back unchanged.
TEST(HtmlEscape, ReplacesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(HtmlEscape(""), "");
  EXPECT_EQ(HtmlEscape("&&"), "&amp;&amp;");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    if (one.find_first_of("&<>\"'") != std::string::npos) continue;
    EXPECT_EQ(HtmlEscape(one), one) << b;
  }
  // A non-empty start shows that the append form adds to the text already there.
  std::string out = "x=";
  AppendHtmlEscaped("\xC3\xA9<", &out);
  EXPECT_EQ(out, "x=\xC3\xA9&lt;");
}

// The escaping a Location value gets: bytes above ASCII only, in lower-case hex.
std::string PercentEscapeNonAscii(std::string_view s) {
  PercentOptions lower;
  lower.lower_hex = true;
  std::string out;
  AppendPercentEncoded(s, PercentSet::kNonAscii, &out, lower);
  return out;
}

TEST(PercentEncodedNonAscii, EscapesEveryByteAboveAsciiInLowerCase) {
  // The written %41 stays, because '%' is ASCII: a target that is already escaped is not escaped
  // twice.
  EXPECT_EQ(PercentEscapeNonAscii("/a?q=\xC3\xA9&r=%41"), "/a?q=%c3%a9&r=%41");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string got = PercentEscapeNonAscii(one);
    if (b < 0x80) {
      EXPECT_EQ(got, one) << b;
    } else {
      // Fatal, because substr and stoi below throw on text that is too short.
      ASSERT_EQ(got.size(), 3u) << b;
      EXPECT_EQ(got[0], '%');
      EXPECT_EQ(std::stoi(got.substr(1), nullptr, 16), b);
      // stoi reads both cases, so %E9 would pass the line above and fail only here.
      EXPECT_EQ(got.find_first_of("ABCDEF"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace platform
