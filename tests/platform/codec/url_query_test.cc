#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/url.h"

namespace platform {
namespace {

struct ParseCase {
  std::string_view text;
  Values want;
};

TEST(ParseQueryTest, DecodesPiecesAndDropsWhatCannotBeRead) {
  const ParseCase cases[] = {
      // Names sorted, values of one name in arrival order.
      {"b=2&a=1&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      // No "=": empty value; "=v": empty name; only the first "=" splits.
      {"a&b=&=v&c=x=y", {{"", {"v"}}, {"a", {""}}, {"b", {""}}, {"c", {"x=y"}}}},
      // Empty pieces are skipped.
      {"&&a=1&", {{"a", {"1"}}}},
      // A piece holding ";" is dropped whole, its neighbours kept.
      {"a=1;b=2&c=3&d;=4", {{"c", {"3"}}}},
      // Malformed escapes drop their piece, in the name as in the value.
      {"a=%zz&b%2=1&c=%4&d=ok", {{"d", {"ok"}}}},
      // "+" is a blank, %2B a plus, hex of either case.
      {"q=x+y%20z%2B&%41=%e2%82%ac", {{"A", {"\xe2\x82\xac"}}, {"q", {"x y z+"}}}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    Values got;
    ParseQuery(c.text, &got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseQueryTest, AppendsAfterValuesAlreadyThere) {
  Values values;
  ParseQuery("query=from_body&x=1", &values);
  ParseQuery("query=from_url", &values);
  EXPECT_THAT(values["query"], testing::ElementsAre("from_body", "from_url"));
  EXPECT_THAT(values["x"], testing::ElementsAre("1"));
}

TEST(EncodeQueryTest, SortsNamesAndEscapesWithUpperCaseHex) {
  const struct {
    Values values;
    std::string_view want;
  } cases[] = {
      {{{"b", {"2"}}, {"a", {"1", "3"}}}, "a=1&a=3&b=2"},
      {{{"query", {"up{project_id=\"8f0c1d2e\"}"}}, {"time", {"1700000000"}}},
       "query=up%7Bproject_id%3D%228f0c1d2e%22%7D&time=1700000000"},
      {{{"k", {"a b+c/d-_.~\xc3\xa9"}}}, "k=a+b%2Bc%2Fd-_.~%C3%A9"},
      {{{"", {""}}, {"e", {}}}, "="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(c.values), c.want);
}

TEST(EncodeQueryTest, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const Values values = {{all, {all, "", "+ %"}}, {"plain", {"x"}}};
  Values back;
  ParseQuery(EncodeQuery(values), &back);
  EXPECT_EQ(back, values);
}

TEST(EscapeTest, EachPartKeepsItsOwnCharacters) {
  const struct {
    std::string_view in;
    UrlPart part;
    std::string_view want;
  } cases[] = {
      {"/a b/c?d;e,f:@", UrlPart::kPath, "/a%20b/c%3Fd;e,f:@"},
      // A path keeps "$&+,/:;=@" and "-._~", escapes the rest by byte (the router's
      // redirects write paths this way).
      {"/api/v1/query", UrlPart::kPath, "/api/v1/query"},
      {"/a b?c#d%e", UrlPart::kPath, "/a%20b%3Fc%23d%25e"},
      {"/$&+,:;=@-._~", UrlPart::kPath, "/$&+,:;=@-._~"},
      {"/!'()*\xC3\xA9", UrlPart::kPath, "/%21%27%28%29%2A%C3%A9"},
      {"/a b/c?d;e,f", UrlPart::kPathSegment, "%2Fa%20b%2Fc%3Fd%3Be%2Cf"},
      {"u:p@/", UrlPart::kUserPassword, "u%3Ap%40%2F"},
      {"[::1]:80 %", UrlPart::kHost, "[::1]:80%20%25"},
      {"a b/?!", UrlPart::kFragment, "a%20b/?!"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in, c.part), c.want) << c.in;
}

TEST(UnescapeTest, PathDecodesEveryEscapeToItsByte) {
  // The HTTP server decodes request paths this way.
  const struct {
    std::string_view raw;
    std::string_view want;
  } good[] = {
      {"/api/v1/query", "/api/v1/query"},
      {"/api/v1/%71uery", "/api/v1/query"},
      {"/a%2Fb%2fc", "/a/b/c"},  // an escaped "/" becomes a separator
      {"/a+b%20c", "/a+b c"},    // "+" is not a space in a path
      {"/%C3%A9", "/\xC3\xA9"},  // bytes, not characters
      {"/%00x", std::string_view("/\0x", 3)},
      {"", ""},
  };
  for (const auto& c : good) {
    const Result<std::string> got = Unescape(c.raw, UrlPart::kPath);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  for (std::string_view raw : {"/%", "/%4", "/%zz", "/%4g"}) {
    EXPECT_FALSE(Unescape(raw, UrlPart::kPath)) << raw;
  }
}

TEST(UnescapeTest, ReportsTheOffendingEscapeOrCharacter) {
  const struct {
    std::string_view in;
    UrlPart part;
    std::string_view error;
  } cases[] = {
      {"ab%", UrlPart::kPath, "invalid URL escape \"%\""},
      {"%4", UrlPart::kPath, "invalid URL escape \"%4\""},
      {"x%zzzz", UrlPart::kQueryComponent, "invalid URL escape \"%zz\""},
      {"h%41", UrlPart::kHost, "invalid URL escape \"%41\""},  // hosts escape UTF-8 only
      {"a b", UrlPart::kHost, "invalid character \" \" in host name"},
      {"a/b", UrlPart::kHost, "invalid character \"/\" in host name"},
  };
  for (const auto& c : cases) {
    const Result<std::string> out = Unescape(c.in, c.part);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().message(), c.error) << c.in;
  }
  Result<std::string> out = Unescape("a+b%2B", UrlPart::kPath);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a+b+");  // "+" is a blank only in query components
  out = Unescape("h%C3%A9", UrlPart::kHost);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "h\xc3\xa9");
}

}  // namespace
}  // namespace platform
