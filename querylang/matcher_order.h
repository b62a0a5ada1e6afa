// The order in which the printer lists a selector's matchers: that of their
// printed texts, name + operator + quoted value (`job="api"`), compared byte
// by byte as unsigned values.
//
// MatcherPrintsBefore tells the order without printing: the usual matcher is
// settled by its name and operator, or by a value that quoting leaves as it
// is; only what is left (escapes, non-ASCII, names that run into the
// operator) is quoted aside and compared as text. Pure; safe from any thread.

#ifndef SCOPEGATE_QUERYLANG_MATCHER_ORDER_H_
#define SCOPEGATE_QUERYLANG_MATCHER_ORDER_H_

#include "querylang/ast.h"

namespace querylang {

// Whether `a`'s printed text sorts before `b`'s. A strict weak order: two
// matchers that print the same are equivalent.
bool MatcherPrintsBefore(const LabelMatcher& a, const LabelMatcher& b);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_MATCHER_ORDER_H_
