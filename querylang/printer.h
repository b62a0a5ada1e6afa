// Printing: an expression tree back to canonical query text.
//
// The printed form drops whitespace, comments and keyword letter case, sorts
// each selector's matchers by their printed text, hides a named selector's
// __name__ equality matcher behind the name, writes durations in their largest
// exact unit and numbers in their shortest exact form. Printing never fails.
// It only reads the tree and walks it with an explicit stack (walker.h), so a
// tree of any height prints. Thread-safe for distinct trees, and for one tree
// that nobody changes meanwhile.

#ifndef SCOPEGATE_QUERYLANG_PRINTER_H_
#define SCOPEGATE_QUERYLANG_PRINTER_H_

#include <string>

#include "querylang/ast.h"

namespace querylang {

std::string Print(const Expr& e);

// Appends the printed form of `e` to *out.
void AppendExpr(const Expr& e, std::string* out);

// Shortest text that reads back as `v`: plain decimal for decimal exponents
// -4..5, else d.ddde±XX; +Inf, -Inf, NaN, -0.
void AppendNumber(double v, std::string* out);

// An `@` timestamp in seconds: fixed notation, shortest digits that read back
// as the same double (1609746000, 1.5, -5).
void AppendTimestamp(double seconds, std::string* out);

// A whole number and the largest unit that divides it exactly, among
// y (365d), w, d, h, m, s and ms: 5m, 90m, 1w, -5m. Sub-millisecond parts
// are dropped.
void AppendDuration(Duration d, std::string* out);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PRINTER_H_
