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
// Parse is thread-safe: it only reads the immutable operator, keyword and
// function tables.

#ifndef SCOPEGATE_QUERYLANG_PARSER_H_
#define SCOPEGATE_QUERYLANG_PARSER_H_

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "querylang/ast.h"
#include "querylang/parse_error.h"

namespace querylang {

// The tree, owned by the caller, or why the text was rejected and where.
using ParseResult = boost::system::result<ExprPtr, ParseError>;

ParseResult Parse(std::string_view query);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PARSER_H_
