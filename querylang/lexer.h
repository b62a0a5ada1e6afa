// The lexer: splits query text into tokens, one at a time, on demand.
//
// It tracks which brackets are open, because the token rules differ between
// braces (label names, match operators, strings), square brackets (durations
// and the range/step separator) and elsewhere. Token texts are views into the
// input, which must outlive the lexer. A Lexer belongs to one parse.

#ifndef SCOPEGATE_QUERYLANG_LEXER_H_
#define SCOPEGATE_QUERYLANG_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "querylang/operators.h"

namespace querylang {

enum class TokenKind : uint8_t {
  kEnd,
  kError,             // the lexer's message is in Lexer::error()
  kIdentifier,        // word without ':' that is not a keyword
  kMetricIdentifier,  // word containing ':'
  kNumber,            // also the words inf and nan
  kDuration,          // digits and units, e.g. 5m, 1h30m, 500ms; not yet checked
  kString,            // text keeps its quotes; see Unquote
  kLeftParen,
  kRightParen,
  kLeftBrace,
  kRightBrace,
  kLeftBracket,
  kRightBracket,
  kComma,
  kColon,   // the separator between subquery range and step
  kAssign,  // a single '=': the equality match operator between braces
  kRegexMatch,
  kRegexNoMatch,
  kBinaryOp,   // `op` set; includes the words and, or, unless
  kAggregate,  // `agg` set
  kOffset,
  kBy,
  kWithout,
  kOn,
  kIgnoring,
  kGroupLeft,
  kGroupRight,
  kBool,
  kAt,         // '@'
  kLabelName,  // a label name between braces
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  BinaryOp op = BinaryOp::kAdd;         // for kBinaryOp
  AggregateOp agg = AggregateOp::kSum;  // for kAggregate
  bool word = false;                    // the token was read as a word outside braces
  std::string_view text;
  size_t pos = 0;  // byte offset in the input
};

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Reads the next token and returns it. After kEnd or kError every further
  // call returns the same. The token is the lexer's own, the one current()
  // refers to: each call overwrites it.
  const Token& Next();

  // The token the last call of Next returned (kEnd before the first).
  const Token& current() const { return tok_; }

  const std::string& error() const { return error_; }

 private:
  Token& Make(TokenKind kind, size_t start);
  Token& Fail(std::string message);
  bool SkipSpaceAndComments();
  Token& LexInsideBraces();
  Token& LexNumberOrDuration();
  Token& LexWord();
  Token& LexString();

  std::string_view in_;
  size_t pos_ = 0;
  bool in_braces_ = false;
  bool in_brackets_ = false;
  bool after_left_bracket_ = false;
  bool separator_seen_ = false;
  size_t paren_depth_ = 0;
  bool done_ = false;
  Token tok_;
  std::string error_;
};

}  // namespace querylang

#endif  // SCOPEGATE_QUERYLANG_LEXER_H_
