// How long a node's printed text (printer.h) is at least, told from the tree
// without printing.
//
// OwnPrintedSize counts what the printer writes for a node itself, leaving out
// its children's texts: a selector's name, matchers, range and modifiers, an
// operator with its spaces and clauses, a call's name, parentheses and
// separators. It never counts more than the printer writes (a quoted value
// is counted as its bytes and two quotes, escapes as nothing), so the sum over
// a tree's nodes is a lower bound of the printed size: a tree whose sum is
// over a limit prints longer than that limit. The parser adds the nodes up as
// it builds them, to refuse a text before its whole tree exists.
//
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_QUERYLANG_PRINTED_SIZE_H_
#define SCOPEGATE_QUERYLANG_PRINTED_SIZE_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "querylang/ast.h"

namespace querylang {

// The printed size of `e` without its children's, at least.
size_t OwnPrintedSize(const Expr& e);

// What adding the equality matcher `label`=`value` to a selector whose
// matchers are `matchers` adds to its printed size, at least: nothing when
// it already holds that matcher (or `label` is empty).
size_t AddedMatcherSize(const std::vector<LabelMatcher>& matchers, std::string_view label,
                        std::string_view value);

// A lower bound of the printed size of `query`, read from its tokens alone:
// no tree is built, and nothing is held but the lexer. Each token counts
// what the printer writes for it at the least (a word its length, a binary
// operator its spaces, a sign that may fold into a number nothing, a string
// its two quotes, a `by` clause nothing), and every token that surely
// begins a selector (a name not followed by `(`, outside braces and label
// lists; a `{` without a name) what adding the equality matcher
// `label`=`value` adds, unless its braces name `label` at all (label empty:
// nothing is added). Counting stops once the bound is over `stop_above`, and
// at the first lexical error (the parse reports that one). Used to refuse a
// long text before parsing it.
size_t TokensPrintedSize(std::string_view query, size_t stop_above, std::string_view label = {},
                         std::string_view value = {});

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PRINTED_SIZE_H_
