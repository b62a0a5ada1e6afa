#include "querylang/matcher_order.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "querylang/quote.h"

namespace querylang {
namespace {

// -1, 0 or 1 as `a` sorts before, with or after `b`, bytes compared as
// unsigned values (as std::string_view compares).
int Compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The printed text of `m`, quoted aside.
std::string Printed(const LabelMatcher& m) {
  std::string s = m.name;
  s.append(MatchTypeText(m.type));
  AppendQuoted(m.value, &s);
  return s;
}

// Whether quoting writes `value` unchanged between the quotes.
bool QuotesAsIs(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
}

}  // namespace

bool MatcherPrintsBefore(const LabelMatcher& a, const LabelMatcher& b) {
  // Most matchers differ in the first byte of their names.
  if (!a.name.empty() && !b.name.empty() && a.name[0] != b.name[0]) {
    return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
  }
  // Then name and operator: when both are the same, the texts go on with the
  // same opening quote. When one name is a prefix of the other, the shorter
  // one's operator meets a byte of the longer name; that settles it unless
  // the longer name holds the whole operator and quote there.
  const std::string_view op_a = MatchTypeText(a.type), op_b = MatchTypeText(b.type);
  if (a.name == b.name) {
    // Of the operators only "=" is a prefix of another, "=~", and the quote
    // after it sorts before '~': the shorter operator comes first.
    if (op_a != op_b) return Compare(op_a, op_b) < 0;
  } else {
    const size_t n = std::min(a.name.size(), b.name.size());
    if (const int c =
            Compare(std::string_view(a.name).substr(0, n), std::string_view(b.name).substr(0, n));
        c != 0) {
      return c < 0;
    }
    // One name is a prefix of the other: compare the shorter one's
    // operator and quote with what follows in the longer text.
    const bool a_shorter = a.name.size() < b.name.size();
    const LabelMatcher& longer = a_shorter ? b : a;
    std::string head(a_shorter ? op_a : op_b);
    head.push_back('"');
    const std::string_view rest = std::string_view(longer.name).substr(n);
    const size_t m = std::min(rest.size(), head.size());
    const int c = Compare(std::string_view(head).substr(0, m), rest.substr(0, m));
    if (c != 0) return a_shorter ? c < 0 : c > 0;
    return Printed(a) < Printed(b);
  }
  // Same name and operator: the quoted values decide.
  if (QuotesAsIs(a.value) && QuotesAsIs(b.value)) {
    const std::string_view va = a.value, vb = b.value;
    const size_t n = std::min(va.size(), vb.size());
    if (const int c = Compare(va.substr(0, n), vb.substr(0, n)); c != 0) return c < 0;
    if (va.size() == vb.size()) return false;
    // The shorter value's closing quote meets a byte of the longer one.
    return va.size() < vb.size() ? '"' < static_cast<unsigned char>(vb[n])
                                 : static_cast<unsigned char>(va[n]) < '"';
  }
  return Printed(a) < Printed(b);
}

}  // namespace querylang
