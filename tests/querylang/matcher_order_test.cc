// MatcherPrintsBefore agrees with the order of the matchers' printed texts
// for every pair, whichever shortcut settles the pair.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylang/ast.h"
#include "querylang/matcher_order.h"
#include "querylang/quote.h"

namespace querylang {
namespace {

std::string Printed(const LabelMatcher& m) {
  std::string s = m.name;
  s.append(MatchTypeText(m.type));
  AppendQuoted(m.value, &s);
  return s;
}

TEST(MatcherOrderTest, AgreesWithPrintedTextForEveryPair) {
  // Names that are prefixes of others, that hold digits, operator or quote
  // bytes, or nothing; values that quote as they are and values with escapes,
  // quotes, controls and non-ASCII.
  const std::vector<std::string> names = {
      "",           "a",  "ab",   "ab1", "ab_", "abZ",      "job", "job_name",
      "project_id", "a=", "a=\"", "a!",  "a=~", "\xC3\xA9", "~"};
  const std::vector<std::string> values = {"",    "x",        "x\"",  "xy",   "x!", "x ", "x\\",
                                           "x\n", "\xC3\xA9", "\xFF", "a\"b", "~",  "!"};
  const MatchType types[] = {MatchType::kEqual, MatchType::kNotEqual, MatchType::kRegexMatch,
                             MatchType::kRegexNoMatch};
  std::vector<LabelMatcher> all;
  for (const std::string& n : names) {
    for (const std::string& v : values) {
      for (MatchType t : types) all.push_back(LabelMatcher{t, n, v, nullptr});
    }
  }
  for (const LabelMatcher& a : all) {
    for (const LabelMatcher& b : all) {
      ASSERT_EQ(MatcherPrintsBefore(a, b), Printed(a) < Printed(b))
          << Printed(a) << " vs " << Printed(b);
    }
  }
}

}  // namespace
}  // namespace querylang
