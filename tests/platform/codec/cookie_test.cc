#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/cookie.h"

namespace platform {
namespace {

TEST(FindCookieTest, FirstWellFormedCookieOfThatExactName) {
  const struct {
    std::vector<std::string_view> lines;
    std::string_view name, want;
  } cases[] = {
      {{"session4=abc; session=xyz"}, "session4", "abc"},
      {{"session4=abc; session=xyz"}, "session", "xyz"},
      {{"other=1", "session=second line"}, "session", "second line"},
      {{"Session=upper"}, "session", ""},             // letter case counts
      {{"\t session = v ;x=y"}, "session", " v"},     // the name is trimmed, the value is not
      {{"session=\"a b\""}, "session", "a b"},        // one pair of quotes removed
      {{"session=\"\"\"x\"\"\""}, "session", ""},     // quotes left inside: skipped
      {{"session=\"; session=ok"}, "session", "ok"},  // a lone quote is no pair
      // Values that are not well-formed are passed over, and the search goes on.
      {{"session=a\\b; session=caf\xc3\xa9; session=t\tab", "session=ok"}, "session", "ok"},
      // A cookie without "=" has the empty value, and being first it wins.
      {{"session; session=late"}, "session", ""},
      {{";;  ; session=x=y"}, "session", "x=y"},
      {{}, "session", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindCookie(c.lines, c.name), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(FormatCookieTest, QuotesBlanksAndCommasDropsUnsafeBytes) {
  const struct {
    std::string_view name, value, want;
  } cases[] = {
      {"session", "abc", "session=abc"},
      {"session", "", "session="},
      {"session", "a b", "session=\"a b\""},
      {"session", "a,b", "session=\"a,b\""},
      {"session", "x\r\nSet-Cookie: y", "session=\"xSet-Cookie: y\""},
      {"session", "q\"u;o\\te", "session=quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCookie(c.name, c.value), c.want);
}

TEST(FormatCookieTest, WhatIsWrittenReadsBack) {
  for (std::string_view value : {"", "plain", "a b", " lead", "x,y,z", "=eq="}) {
    const std::string line = FormatCookie("session", value);
    EXPECT_EQ(FindCookie({line}, "session"), value) << line;
  }
}

}  // namespace
}  // namespace platform
