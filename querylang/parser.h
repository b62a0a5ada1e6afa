// Parse: query text to expression tree, or a failure.
//
// The dialect is fixed: keywords in any letter case, three string-literal
// forms, durations in whole s/m/h/d/w/y units, subqueries, the operator
// precedence of the language (^ right-associative), signs folded into number
// literals, and the type rules of every node kind. Rejections of every kind
// (lexical, syntax, literal, regular expression, type, nesting deeper than
// kMaxTreeHeight) are reported the same way, as a value; Parse never throws
// for bad input and never recurses deeper than kMaxTreeHeight levels.
//
// Parse is thread-safe: it only reads the immutable operator, keyword and
// function tables.

#ifndef SCOPEGATE_QUERYLANG_PARSER_H_
#define SCOPEGATE_QUERYLANG_PARSER_H_

#include <string>
#include <string_view>

#include "querylang/ast.h"

namespace querylang {

struct ParseResult {
  ExprPtr expr;       // the tree, owned by the caller; null on failure
  std::string error;  // why the text was rejected; empty on success

  bool ok() const { return expr != nullptr; }
};

ParseResult Parse(std::string_view query);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PARSER_H_
