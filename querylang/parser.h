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
// tree exists; so is the memory the tree takes (tree_size.h), within a limit
// that grows with the text (TreeLimitFor). Each refusal is a ParseError with
// `limit` set.
//
// Parse is thread-safe: it only reads the immutable operator, keyword and
// function tables (and the calling thread's cache of compiled patterns).

#ifndef SCOPEGATE_QUERYLANG_PARSER_H_
#define SCOPEGATE_QUERYLANG_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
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
inline constexpr size_t kNoTreeLimit = SIZE_MAX;

// The tree a text may build: kTreeBytesPerQueryByte for each byte of text, and
// never less than kMinTreeLimit, which is far more than any expression a
// person or a dashboard writes takes (the largest of ten thousand real ones,
// 2 kB of text with 40 regular expressions, counts 72 kB). Together with the
// text, its printed form and the forwarded request, a large request's memory
// then stays within 16 times its size. A tree past the floor takes a text of
// kMinTreeLimit / kTreeBytesPerQueryByte bytes or more, so that giving such a
// tree's memory back (which costs milliseconds) is never cheap to ask for.
inline constexpr size_t kTreeBytesPerQueryByte = 6;
inline constexpr size_t kMinTreeLimit = size_t{1} << 20;
constexpr size_t TreeLimitFor(size_t query_bytes) {
  return query_bytes > kMinTreeLimit / kTreeBytesPerQueryByte ? query_bytes * kTreeBytesPerQueryByte
                                                              : kMinTreeLimit;
}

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
  // The most memory the parse may build: the tree (tree_size.h) and the
  // parser's own room for the matchers of the selector it reads. Unset:
  // TreeLimitFor(the text's size). The parse counts the nodes, lists,
  // strings and patterns as it makes them and fails once they are over; a
  // text that fails this way makes a tree (and room) larger than the limit.
  std::optional<size_t> max_tree_bytes;
  // Where the parse stores the memory it counted, also when it fails (null:
  // nowhere); never less than TreeBytes of the tree it returns. Lets a caller
  // hand a large tree's memory back.
  size_t* tree_bytes = nullptr;
};

ParseResult Parse(std::string_view query);
ParseResult Parse(std::string_view query, const ParseOptions& options);

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_PARSER_H_
