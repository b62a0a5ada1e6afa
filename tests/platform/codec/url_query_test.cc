/*
 * Checks the query parser and encoder and the per-part escaping under them, in two ways. Tables of
 * small cases fix the rules, and byte-at-a-time reference versions written here are run beside the
 * real functions on random and hand-picked texts, where results and error messages must be equal.
 * The references call none of the functions they check, so a fault in one is not mirrored in the
 * other. A deliberate change of rule therefore has to be made in the reference as well as in the
 * tables.
 */
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/url.h"
#include "platform/text/quote.h"

namespace platform {
namespace {

// One query text and the full set of names and values it must give; the comparison is of the whole
// container, so an extra name fails as surely as a missing one.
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
    // A fresh container for each case, because ParseQuery adds to what it is given.
    Values got;
    ParseQuery(c.text, &got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Call order decides value order: the body is parsed first, so its "query" value comes first and
// the one from the URL is added behind it.
TEST(ParseQueryTest, AppendsAfterValuesAlreadyThere) {
  Values values;
  ParseQuery("query=from_body&x=1", &values);
  ParseQuery("query=from_url", &values);
  EXPECT_THAT(values["query"], testing::ElementsAre("from_body", "from_url"));
  EXPECT_THAT(values["x"], testing::ElementsAre("1"));
}

TEST(EncodeQueryTest, SortsNamesAndEscapesWithUpperCaseHex) {
  // A name with an empty list, such as "e", writes nothing at all, while an empty name with one
  // empty value still writes its "=".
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
  // The name and a value both hold all 256 bytes, so NUL, "&", "=", ";" and "%" must be escaped on
  // both sides of the "=". The empty value checks that "name=" comes back as one empty value and
  // not as none.
  const Values values = {{all, {all, "", "+ %"}}, {"plain", {"x"}}};
  Values back;
  ParseQuery(EncodeQuery(values), &back);
  EXPECT_EQ(back, values);
}

// The straightforward readings, a byte at a time, that the codecs' fast paths must match.
int RefHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Digits are 0 to 15, so callers can test for a negative result.
  return -1;
}

// `s` decoded, or the offset of its first malformed escape.
Result<std::string> RefUnescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 is 2 and equals the size, so it
      // fails. This test comes first so that the digit reads after it stay in range.
      if (i + 2 >= s.size() || RefHex(s[i + 1]) < 0 || RefHex(s[i + 2]) < 0) {
        // substr stops at the end of the text, so the message quotes at most three bytes: "ab%"
        // reports "%" and "x%zzzz" reports "%zz".
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
      out.push_back(static_cast<char>(RefHex(s[i + 1]) * 16 + RefHex(s[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out.push_back(plus_as_blank && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Splits at "&" first and decodes afterwards, so an escaped "%26" or "%3D" ends up inside a name
// or value and never acts as a separator.
Values RefParseQuery(std::string_view text) {
  Values values;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Runs one past the last byte so that the final piece is closed without a "&" after it. An empty
  // text gives one empty piece, which is skipped below.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '&') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view piece : pieces) {
    // Looks for ";" in the raw piece, so an escaped "%3B" does not cause a drop.
    if (piece.empty() || piece.find(';') != piece.npos) continue;
    const size_t eq = piece.find('=');
    // Without a "=", `eq` is npos and substr takes the whole piece as the name.
    const Result<std::string> name = RefUnescape(piece.substr(0, eq), true);
    const Result<std::string> value =
        RefUnescape(eq == piece.npos ? std::string_view() : piece.substr(eq + 1), true);
    // Both halves must decode before the map is touched; indexing it earlier would leave a name
    // with no values behind.
    if (name && value) values[*name].push_back(*value);
  }
  return values;
}

std::string RefEscape(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Made unsigned so that the shift below gives 0 to 15. Byte 0xC3 gives indexes 12 and 3, hence
    // "%C3"; a negative char would index outside the digits.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("-_.~").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Random query texts over what the parser looks at; a fixed seed keeps a failure reproducible.
std::vector<std::string> RandomQueryTexts() {
  std::mt19937 rng(7);
  // Repeated characters are drawn more often: "%" has four places and ";" only one, since a single
  // ";" drops its whole piece.
  static constexpr char kAlphabet[] = "&&&===;%%%%+++ aqZ09Ff4_\xc3\xa9\x80\xff";
  std::uniform_int_distribution<size_t> length(0, 120);
  // The bounds are inclusive and sizeof counts the closing NUL, so the last valid index is sizeof
  // - 2.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    // Every tenth text is up to 120 * 8 = 960 bytes long, the others up to 120.
    std::string s(length(rng) * (i % 10 == 0 ? 8 : 1), '\0');
    for (char& c : s) c = kAlphabet[pick(rng)];
    texts.push_back(std::move(s));
  }
  return texts;
}

TEST(ParseQueryTest, ReadsAsTheByteAtATimeReference) {
  const std::vector<std::string> tricky = {
      "query=rate(http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D)",
      "a=%&b=%4&c=%zz&d=%41%42&e=1+2%2B3&f=%e2%82%ac",
      "=&==&&=x&x=&x&%3D=%26&a;b=c&q=%",
  };
  std::string escapes;
  // 600 bytes of text that decode to 200 slashes.
  for (int i = 0; i < 200; ++i) escapes += "%2F";
  // Long plain stretches next to long runs of escapes or "+". The second text ends in a cut-off
  // "%4", so a fault found only at the very end must still drop the whole piece.
  const std::vector<std::string> long_runs = {
      std::string(300, 'a') + "=" + escapes + std::string(300, 'x'),
      std::string(300, 'a') + "=" + escapes + "%4",
      escapes + "=" + std::string(700, '+') + "&" + escapes,
  };
  std::vector<std::string> texts = RandomQueryTexts();
  texts.insert(texts.end(), tricky.begin(), tricky.end());
  texts.insert(texts.end(), long_runs.begin(), long_runs.end());
  for (const std::string& text : texts) {
    Values got;
    ParseQuery(text, &got);
    ASSERT_EQ(got, RefParseQuery(text)) << text;
  }
}

TEST(UnescapeTest, OutsideHostsDecodesAsTheByteAtATimeReference) {
  std::vector<std::string> texts = RandomQueryTexts();
  for (int c = 0; c < 256; ++c) {
    // Puts each byte value in the place of the first hex digit; only the 22 hex characters make a
    // valid escape.
    texts.push_back(std::string("a%") + static_cast<char>(c) + "F");
    texts.push_back(std::string(1, static_cast<char>(c)));
  }
  for (const std::string& text : texts) {
    for (const UrlPart part :
         {UrlPart::kPath, UrlPart::kQueryComponent, UrlPart::kFragment, UrlPart::kUserPassword}) {
      const Result<std::string> got = Unescape(text, part);
      // Of the four parts, only a query component reads "+" as a blank. Hosts are left out because
      // they refuse some escapes and characters that the reference accepts.
      const Result<std::string> want = RefUnescape(text, part == UrlPart::kQueryComponent);
      ASSERT_EQ(bool(got), bool(want)) << text;
      if (want) {
        ASSERT_EQ(*got, *want) << text;
      } else {
        // Equal messages mean that both stopped at the same malformed escape, quoted the same way.
        ASSERT_EQ(got.error().message(), want.error().message()) << text;
      }
    }
  }
}

TEST(EncodeQueryTest, WritesAsTheByteAtATimeReference) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 600);
  for (int i = 0; i < 300; ++i) {
    Values values;
    std::string want;
    // Between zero and three values per round; zero must encode to an empty string.
    for (int n = i % 4; n > 0; --n) {
      std::string name(length(rng) % 12, '\0');
      for (char& c : name) c = static_cast<char>(byte(rng));
      std::string value(length(rng), '\0');
      // Even rounds use arbitrary bytes, most of which need escaping; odd rounds use only "a", "b"
      // and "c", giving long runs that are copied unchanged.
      for (char& c : value) c = static_cast<char>(i % 2 == 0 ? byte(rng) : 'a' + byte(rng) % 3);
      values[name].push_back(value);
    }
    // Built from the filled container and not in the order of insertion, so that the expected text
    // follows its name order and covers names drawn twice.
    for (const auto& [name, list] : values) {
      for (const std::string& value : list) {
        // An empty `want` can only mean the first pair, since even an empty name and value write
        // "=".
        if (!want.empty()) want.push_back('&');
        want += RefEscape(name) + "=" + RefEscape(value);
      }
    }
    ASSERT_EQ(EncodeQuery(values), want);
    // The size only has to be enough, not exact.
    EXPECT_GE(EncodedQuerySize(values), want.size());
    // Appending must keep the text already there and add no separator of its own.
    std::string appended = "http://h/p?";
    AppendEncodedQuery(values, &appended);
    ASSERT_EQ(appended, "http://h/p?" + want);
  }
}

// The same character is treated differently by part: "/" stays in a path but becomes "%2F" in a
// path segment, where it would otherwise split the segment in two.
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
    // The row with a NUL gives its length explicitly, because a view made from the bare literal
    // would end at the NUL.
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
  // No digits, one digit, two wrong digits, and a wrong second digit after a good first one.
  for (std::string_view raw : {"/%", "/%4", "/%zz", "/%4g"}) {
    EXPECT_FALSE(Unescape(raw, UrlPart::kPath)) << raw;
  }
}

TEST(UnescapeTest, ReportsTheOffendingEscapeOrCharacter) {
  const struct {
    std::string_view in;
    // The part decides whether a well-formed escape is accepted: "%41" is valid hex, yet a host
    // refuses it because it stands for an ASCII letter.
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
  // Both bytes, 0xC3 and 0xA9, are above the ASCII range, so a host may carry them escaped.
  out = Unescape("h%C3%A9", UrlPart::kHost);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "h\xc3\xa9");
}

}  // namespace
}  // namespace platform
