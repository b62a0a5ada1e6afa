// The percent-encoding table, through the sets its callers use.

#include "platform/text/percent.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PercentTest, EncodesBySet) {
  const struct {
    std::string_view in;
    PercentSet set;
    PercentOptions options;
    std::string_view want;
  } cases[] = {
      {"a b/c?d", PercentSet::kPath, {}, "a%20b/c%3Fd"},
      {"a/b;c,d", PercentSet::kPathSegment, {}, "a%2Fb%3Bc%2Cd"},
      {"a b&c=d+e", PercentSet::kQueryComponent, {.plus_for_blank = true}, "a+b%26c%3Dd%2Be"},
      {"-_.~AZaz09", PercentSet::kQueryComponent, {.plus_for_blank = true}, "-_.~AZaz09"},
      {"u@s:p/q", PercentSet::kUserPassword, {}, "u%40s%3Ap%2Fq"},
      {"[::1]:80", PercentSet::kHost, {}, "[::1]:80"},
      {"x!()*y", PercentSet::kFragment, {}, "x!()*y"},
      // Only bytes outside ASCII, in lower-case hex: a redirect target that keeps its text.
      {"/caf\xc3\xa9 <b>?x", PercentSet::kNonAscii, {.lower_hex = true}, "/caf%c3%a9 <b>?x"},
      {"\xff", PercentSet::kNonAscii, {}, "%FF"},
  };
  for (const auto& c : cases) {
    std::string out = "=";
    AppendPercentEncoded(c.in, c.set, &out, c.options);
    EXPECT_EQ(out, "=" + std::string(c.want)) << c.in;
    EXPECT_EQ(PercentEncodedSize(c.in, c.set, c.options), c.want.size()) << c.in;
  }
  EXPECT_TRUE(ShouldPercentEncode(' ', PercentSet::kQueryComponent));
  EXPECT_FALSE(ShouldPercentEncode('/', PercentSet::kPath));
  EXPECT_FALSE(ShouldPercentEncode('~', PercentSet::kNonAscii));
}

}  // namespace
}  // namespace platform
