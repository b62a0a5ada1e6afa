// Parse: query text to expression tree, or a failure.
//
// The dialect is the PromQL that Prometheus 2.42 accepts without feature
// flags: keywords in any letter case (aggregation and set-operator words also
// name metrics where an operand is due), three string-literal forms,
// durations of y/w/d/h/m/s/ms units in that order (1h30m, 500ms), subqueries,
// offsets that may be negative, the `@` modifier (a timestamp, start() or
// end()), the operator precedence of the language (^ right-associative,
// atan2 with * / %), suffixes binding tighter than signs and operators, signs
// folded into number literals, and Prometheus's type rules of every node
// kind. Rejections of every kind
// (lexical, syntax, literal, regular expression, type, nesting deeper than
// kMaxTreeHeight) are reported the same way, as a ParseError value; Parse never throws
// for bad input and never recurses deeper than kMaxTreeHeight levels.
//
// Limits (ParseOptions) keep what a caller's text can cost bounded: the
// regular expressions are checked within a RegexBudget (regex_budget.h), and
// the size the printed text will reach is counted as the tree is built, so
// that a text whose printed form would be too long is refused before the whole
// tree exists. Both refusals are ParseErrors with `limit` set.
//
// Parse is thread-safe: it only reads the immutable operator, keyword and
// function tables (and the calling thread's cache of compiled patterns).

#ifndef SCOPEGATE_QUERYLANG_PARSER_H_
#define SCOPEGATE_QUERYLANG_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "querylang/ast.h"
#include "querylang/parse_error.h"
#include "querylang/regex_budget.h"

namespace querylang {

// The tree, owned by the caller, or why the text was rejected and where.
using ParseResult = boost::system::result<ExprPtr, ParseError>;

inline constexpr size_t kNoPrintedLimit = SIZE_MAX;

struct ParseOptions {
  // The budget of the request's regular expressions; null: one of the call's
  // own, of RegexBudget::kRequestUnits.
  RegexBudget* regex_budget = nullptr;
  // The longest printed text (printer.h) accepted. The parse counts a lower
  // bound of the printed size as it goes and fails (with `printed` set to
  // that bound) once it is over; a text that fails this way would print
  // longer than the limit.
  size_t max_printed = kNoPrintedLimit;
  // The equality matcher the caller adds to every selector that does not
  // already hold it (name empty: none); its printed size counts too.
  std::string_view added_label;
  std::string_view added_value;
};

ParseResult Parse(std::string_view query);
ParseResult Parse(std::string_view query, const ParseOptions& options);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PARSER_H_
