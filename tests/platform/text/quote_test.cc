// The quoter, with the cases every caller relies on: error messages of the URL
// and option readers and the PromQL printer.

#include "platform/text/quote.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text/printable.h"

namespace platform {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {":x", R"(":x")"},
      {"0.0.0.0:3101", R"("0.0.0.0:3101")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {std::string_view("a\0b", 3), R"("a\x00b")"},
      // Printable UTF-8 stays: letters, symbols, an emoji.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space: a separator
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space: format
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag: format, above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter at the top
      // Invalid UTF-8: every byte on its own, cut-short sequences included.
      {"\xff\xc3", R"("\xff\xc3")"},
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a valid U+FFFD prints (but see below)
  };
  for (const auto& c : cases) {
    const std::string where = testing::PrintToString(std::string(c.in));
    EXPECT_EQ(Quote(c.in), c.want) << where;
    if (c.in != "\xef\xbf\xbd") {
      EXPECT_EQ(Quote(c.in, {.escape_replacement_char = true}), c.want) << where;
    }
    std::string appended = "x=";
    AppendQuoted(c.in, &appended);
    EXPECT_EQ(appended, "x=" + std::string(c.want)) << where;
  }
}

TEST(QuoteTest, ReplacementCharacterEscapedOnRequest) {
  // For a reader that refuses U+FFFD; invalid bytes stay \xhh all the same.
  EXPECT_EQ(Quote("a\xef\xbf\xbd\xff", {.escape_replacement_char = true}), R"("a\ufffd\xff")");
  EXPECT_EQ(Quote("a\xef\xbf\xbd\xff"), "\"a\xef\xbf\xbd\\xff\"");
}

// The edges of every range a terminal takes as control, and their neighbours.
TEST(IsTerminalControlTest, RangesAndTheirNeighbours) {
  const struct {
    char32_t rune;
    bool control;
  } cases[] = {
      {0x00, true},    {0x1f, true},    {0x20, false},     {0x7e, false},  {0x7f, true},
      {0x80, true},    {0x9b, true},    {0x9f, true},      {0xa0, false},  {0x61b, false},
      {0x61c, true},   {0x61d, false},  {0x200d, false},   {0x200e, true}, {0x200f, true},
      {0x2010, false}, {0x2027, false}, {0x2028, true},    {0x2029, true}, {0x202a, true},
      {0x202e, true},  {0x202f, false}, {0x2065, false},   {0x2066, true}, {0x2069, true},
      {0x206a, false}, {0xfffd, false}, {0x10ffff, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminalControl(c.rune), c.control) << static_cast<uint32_t>(c.rune);
  }
}

// The log style escapes controls alone, with \u; everything else, printable or not, stays.
TEST(QuoteTest, LogStyleEscapesOnlyControls) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {std::string_view("\x00\a\x1f\x7f", 4), R"("\u0000\u0007\u001f\u007f")"},
      {"\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xae", R"("\u0085\u009b\u2028\u202e")"},
      {"\xc2\xa0\xee\x80\x80\xf3\xa0\x80\x81", "\"\xc2\xa0\xee\x80\x80\xf3\xa0\x80\x81\""},
      {"\xff\xef\xbf\xbd", R"("\ufffd\ufffd")"},
  };
  QuoteOptions log;
  log.style = QuoteStyle::kLog;
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, log), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(IsPrintableTest, Categories) {
  const struct {
    char32_t rune;
    bool printable;
  } cases[] = {
      {' ', true},       {'~', true},       {0x00E9, true},  // letter
      {0x0301, true},                                        // combining mark
      {0x0660, true},                                        // Arabic-Indic digit
      {0x00AB, true},                                        // punctuation
      {0x20AC, true},                                        // currency symbol
      {0x1F600, true},                                       // emoji
      {0xFFFD, true},                                        // replacement character: a symbol
      {0x1F, false},     {0x7F, false},     {'\t', false},  {0x0085, false},  // control
      {0x00A0, false},                                                        // no-break space
      {0x00AD, false},                                                        // soft hyphen: format
      {0x2028, false},                                                        // line separator
      {0x3000, false},                                                        // ideographic space
      {0xE000, false},                                                        // private use
      {0x0378, false},                                                        // unassigned
      {0xD800, false},                                                        // surrogate
      {0x10FFFF, false}, {0x110000, false},                                   // no code point
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPrintable(c.rune), c.printable) << std::hex << static_cast<uint32_t>(c.rune);
}

}  // namespace
}  // namespace platform
