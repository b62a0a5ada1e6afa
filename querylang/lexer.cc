/*
 * Turns query text into tokens with a small state machine driven by Next. Next skips blanks and
 * comments, then picks the rules from the flags for open brackets and hands longer tokens to the
 * Lex methods. Each of these moves pos_ past the token before calling Make, which cuts the text
 * between the start and pos_. There is one token object, tok_, overwritten each time, so a caller
 * that needs an older token must copy it. Fail and the end of input set done_, after which the
 * state no longer changes.
 */
#include "querylang/lexer.h"

#include "platform/text/ascii.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace querylang {
namespace {

// Character classes, looked up in one table: words and label names are most
// of a query's bytes.
enum CharClass : uint8_t { kDigit = 1, kAlpha = 2, kUnderscore = 4, kColon = 8, kBlank = 16 };
// Bytes not set here, among them all from 0x80 up, have no class. Outside strings and comments
// they therefore end a word and cannot begin a token.
constexpr auto kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlpha;
  t['_'] = kUnderscore;
  t[':'] = kColon;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kBlank;
  return t;
}();
// The cast matters where char is signed: a byte above 0x7F would otherwise give a negative index.
bool Is(char c, uint8_t classes) { return (kCharClass[static_cast<uint8_t>(c)] & classes) != 0; }

bool IsDigit(char c) { return Is(c, kDigit); }
bool IsAlpha(char c) { return Is(c, kAlpha); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLabelChar(char c) { return Is(c, kDigit | kAlpha | kUnderscore); }
bool IsBlank(char c) { return Is(c, kBlank); }
// Units that may begin a duration, and those that may follow another unit
// (y only comes first).
bool IsUnit(char c) { return c == 's' || c == 'm' || c == 'h' || c == 'd' || c == 'w' || c == 'y'; }
bool IsLaterUnit(char c) { return c != 'y' && IsUnit(c); }

// The defaults let LexWord copy op and agg from any entry without looking at its kind.
struct Keyword {
  std::string_view text;
  TokenKind kind;
  BinaryOp op = BinaryOp::kAdd;
  AggregateOp agg = AggregateOp::kSum;
};

// Sorted by text for binary search.
constexpr Keyword kKeywords[] = {
    {"and", TokenKind::kBinaryOp, BinaryOp::kAnd},
    {"atan2", TokenKind::kBinaryOp, BinaryOp::kAtan2},
    {"avg", TokenKind::kAggregate, {}, AggregateOp::kAvg},
    {"bool", TokenKind::kBool},
    {"bottomk", TokenKind::kAggregate, {}, AggregateOp::kBottomk},
    {"by", TokenKind::kBy},
    {"count", TokenKind::kAggregate, {}, AggregateOp::kCount},
    {"count_values", TokenKind::kAggregate, {}, AggregateOp::kCountValues},
    {"group", TokenKind::kAggregate, {}, AggregateOp::kGroup},
    {"group_left", TokenKind::kGroupLeft},
    {"group_right", TokenKind::kGroupRight},
    {"ignoring", TokenKind::kIgnoring},
    {"inf", TokenKind::kNumber},
    {"max", TokenKind::kAggregate, {}, AggregateOp::kMax},
    {"min", TokenKind::kAggregate, {}, AggregateOp::kMin},
    {"nan", TokenKind::kNumber},
    {"offset", TokenKind::kOffset},
    {"on", TokenKind::kOn},
    {"or", TokenKind::kBinaryOp, BinaryOp::kOr},
    {"quantile", TokenKind::kAggregate, {}, AggregateOp::kQuantile},
    {"stddev", TokenKind::kAggregate, {}, AggregateOp::kStddev},
    {"stdvar", TokenKind::kAggregate, {}, AggregateOp::kStdvar},
    {"sum", TokenKind::kAggregate, {}, AggregateOp::kSum},
    {"topk", TokenKind::kAggregate, {}, AggregateOp::kTopk},
    {"unless", TokenKind::kBinaryOp, BinaryOp::kUnless},
    {"without", TokenKind::kWithout},
};
// LookupKeyword scans the run of one first letter, which is contiguous only because of this order.
static_assert(std::ranges::is_sorted(kKeywords, {}, &Keyword::text));
// The length of count_values. A longer keyword would never be found unless this grows with it.
constexpr size_t kLongestKeyword = 12;

// For each lower-case letter, where the keywords that begin with it start in
// kKeywords (they end where the next letter's start).
constexpr auto kKeywordStart = [] {
  std::array<uint8_t, 27> start{};
  size_t k = 0;
  // Letters without keywords get an empty run. The eight keywords in a to c fill 0 to 7, so d, e,
  // f and g all start at 8.
  for (int letter = 0; letter < 26; ++letter) {
    while (k < std::size(kKeywords) && kKeywords[k].text[0] < 'a' + letter) ++k;
    start[letter] = static_cast<uint8_t>(k);
  }
  start[26] = static_cast<uint8_t>(std::size(kKeywords));
  return start;
}();

// Keywords are short and start with one of few letters; most words (metric
// and label names) are rejected by length or first letter before any
// comparison.
const Keyword* LookupKeyword(std::string_view word) {
  if (word.size() < 2 || word.size() > kLongestKeyword) return nullptr;
  // Keywords match in any letter case, so SUM finds sum; the table itself must stay lower-case.
  const char first = platform::AsciiToLower(word[0]);
  if (first < 'a' || first > 'z') return nullptr;
  const size_t letter = static_cast<size_t>(first - 'a');
  for (size_t k = kKeywordStart[letter]; k < kKeywordStart[letter + 1]; ++k) {
    const std::string_view text = kKeywords[k].text;
    if (text.size() != word.size()) continue;
    // The first byte already matched through the choice of the run, so comparing starts at the
    // second.
    size_t i = 1;
    while (i < word.size() && platform::AsciiToLower(word[i]) == text[i]) ++i;
    if (i == word.size()) return &kKeywords[k];
  }
  return nullptr;
}

}  // namespace

// Resets each field, since tok_ still holds the previous token. Callers set op, agg or word
// afterwards, through the returned reference; setting them earlier would be lost. For "<=" at
// offset 4, pos_ is already 6 and the text is the two bytes from 4.
Token& Lexer::Make(TokenKind kind, size_t start) {
  tok_.kind = kind;
  tok_.op = BinaryOp::kAdd;
  tok_.agg = AggregateOp::kSum;
  tok_.word = false;
  tok_.text = in_.substr(start, pos_ - start);
  tok_.pos = start;
  return tok_;
}

// The message reports pos_ as it is now, so callers first move it to the byte they want to point
// at. Setting done_ makes the error final.
Token& Lexer::Fail(std::string message) {
  error_ = std::move(message);
  error_ += " at position ";
  error_ += std::to_string(pos_);
  done_ = true;
  tok_ = Token{};
  tok_.kind = TokenKind::kError;
  tok_.pos = pos_;
  return tok_;
}

// Returns true with pos_ on the first byte of a token, or false at the end of input. A comment
// stops before its line break, which the next round skips as a blank; a comment on the last line
// needs none.
bool Lexer::SkipSpaceAndComments() {
  const size_t n = in_.size();
  size_t i = pos_;
  while (i < n) {
    const char c = in_[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '#') {
      while (i < n && in_[i] != '\n' && in_[i] != '\r') ++i;
    } else {
      pos_ = i;
      return true;
    }
  }
  pos_ = i;
  return false;
}

const Token& Lexer::Next() {
  if (done_) return tok_;
  if (after_left_bracket_) {
    // A range follows '[', after blanks but no comment.
    after_left_bracket_ = false;
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
    // A digit is required here, so a range such as [.5m] fails although .5 is a number elsewhere.
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return Fail("duration expected after [");
    const Token& t = LexNumberOrDuration();
    // A plain number is no range: [5] fails here. An error from LexNumberOrDuration is passed on
    // unchanged.
    if (t.kind == TokenKind::kNumber) return Fail("duration expected after [");
    return t;
  }
  if (!SkipSpaceAndComments()) {
    // Braces can stand within brackets or parentheses but contain neither, so they are the
    // innermost and are reported first.
    if (in_braces_) return Fail("unclosed {");
    if (in_brackets_) return Fail("unclosed [");
    if (paren_depth_ > 0) return Fail("unclosed (");
    done_ = true;
    tok_ = Token{};
    tok_.pos = pos_;
    return tok_;
  }
  if (in_braces_) return LexInsideBraces();

  const size_t start = pos_;
  const char c = in_[pos_];
  // No words are read between square brackets: a letter, '_' or ':' is a separator of one byte,
  // allowed once. After the '[' token, [5m:1m] gives kDuration, kColon, kDuration and
  // kRightBracket. Other characters go on to the common rules below.
  if (in_brackets_) {
    if (IsAlpha(c) || c == '_' || c == ':') {
      if (separator_seen_) return Fail("second separator in brackets");
      separator_seen_ = true;
      ++pos_;
      return Make(TokenKind::kColon, start);
    }
    if (c == '[') return Fail("[ inside brackets");
    // Must be handled before the switch, where ']' means that no bracket is open.
    if (c == ']') {
      in_brackets_ = false;
      ++pos_;
      return Make(TokenKind::kRightBracket, start);
    }
  }
  auto op = [&](BinaryOp o, size_t len) -> Token& {
    pos_ += len;
    Token& t = Make(TokenKind::kBinaryOp, start);
    t.op = o;
    return t;
  };
  // At the last byte the look-ahead is '\0', which equals none of the characters tested below.
  const char next = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
  switch (c) {
    case '(':
      ++paren_depth_;
      ++pos_;
      return Make(TokenKind::kLeftParen, start);
    case ')':
      // The depth is unsigned, so decrementing it at zero would wrap.
      if (paren_depth_ == 0) return Fail("unexpected )");
      --paren_depth_;
      ++pos_;
      return Make(TokenKind::kRightParen, start);
    case '{':
      in_braces_ = true;
      ++pos_;
      return Make(TokenKind::kLeftBrace, start);
    case '}':
      return Fail("unexpected }");
    case '[':
      in_brackets_ = true;
      // Makes the next call demand a duration; separator_seen_ starts afresh for each pair of
      // brackets.
      after_left_bracket_ = true;
      separator_seen_ = false;
      ++pos_;
      return Make(TokenKind::kLeftBracket, start);
    case ']':
      return Fail("unexpected ]");
    case '@':
      ++pos_;
      return Make(TokenKind::kAt, start);
    case ',':
      ++pos_;
      return Make(TokenKind::kComma, start);
    case '+':
      return op(BinaryOp::kAdd, 1);
    case '-':
      return op(BinaryOp::kSub, 1);
    case '*':
      return op(BinaryOp::kMul, 1);
    case '/':
      return op(BinaryOp::kDiv, 1);
    case '%':
      return op(BinaryOp::kMod, 1);
    case '^':
      return op(BinaryOp::kPow, 1);
    case '=':
      if (next == '=') return op(BinaryOp::kEql, 2);
      if (next == '~') return Fail("=~ outside braces");
      ++pos_;
      return Make(TokenKind::kAssign, start);
    case '!':
      if (next == '=') return op(BinaryOp::kNeq, 2);
      return Fail("unexpected !");
    case '<':
      if (next == '=') return op(BinaryOp::kLte, 2);
      return op(BinaryOp::kLss, 1);
    case '>':
      if (next == '=') return op(BinaryOp::kGte, 2);
      return op(BinaryOp::kGtr, 1);
    case '"':
    case '\'':
    case '`':
      return LexString();
    default:
      break;
  }
  if (IsDigit(c) || (c == '.' && IsDigit(next))) return LexNumberOrDuration();
  if (IsAlpha(c) || c == '_' || c == ':') return LexWord();
  return Fail("unexpected character");
}

// Names are not looked up as keywords here, so by or sum between braces is a plain label name. A
// second '{' is an error, which is why a flag is enough and no depth is counted.
Token& Lexer::LexInsideBraces() {
  const size_t start = pos_;
  const char c = in_[pos_];
  const char next = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
  if (IsAlpha(c) || c == '_') {
    size_t i = pos_ + 1;
    while (i < in_.size() && IsLabelChar(in_[i])) ++i;
    pos_ = i;
    return Make(TokenKind::kLabelName, start);
  }
  switch (c) {
    case '=':
      pos_ += next == '~' ? 2 : 1;
      return Make(next == '~' ? TokenKind::kRegexMatch : TokenKind::kAssign, start);
    case '!':
      if (next == '=') {
        pos_ += 2;
        // Inequality has the same kind as outside braces, so a parser must check op to recognize
        // it as a matcher.
        Token& t = Make(TokenKind::kBinaryOp, start);
        t.op = BinaryOp::kNeq;
        return t;
      }
      if (next == '~') {
        pos_ += 2;
        return Make(TokenKind::kRegexNoMatch, start);
      }
      return Fail("unexpected ! between braces");
    case ',':
      ++pos_;
      return Make(TokenKind::kComma, start);
    case '}':
      in_braces_ = false;
      ++pos_;
      return Make(TokenKind::kRightBrace, start);
    case '"':
    case '\'':
    case '`':
      return LexString();
    default:
      return Fail("unexpected character between braces");
  }
}

Token& Lexer::LexNumberOrDuration() {
  const size_t start = pos_;
  const size_t n = in_.size();
  auto digits = [&] {
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  };
  // The prefix counts only with a hex digit after it. In 0x alone the decimal rules take the 0,
  // then fail at the x, which is no unit.
  if (in_[pos_] == '0' && pos_ + 2 < n && (in_[pos_ + 1] == 'x' || in_[pos_ + 1] == 'X') &&
      IsHexDigit(in_[pos_ + 2])) {
    pos_ += 2;
    while (pos_ < n && IsHexDigit(in_[pos_])) ++pos_;
    if (pos_ < n && IsLabelChar(in_[pos_])) return Fail("bad number");
    return Make(TokenKind::kNumber, start);
  }
  // Digits, an optional point with optional digits (1. and .5 are numbers),
  // an optional exponent.
  digits();
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    digits();
  }
  // The exponent is taken only if a digit follows the optional sign. In 1e+ pos_ stays on the e,
  // which then fails as a unit.
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    size_t k = pos_ + 1;
    if (k < n && (in_[k] == '+' || in_[k] == '-')) ++k;
    if (k < n && IsDigit(in_[k])) {
      pos_ = k;
      digits();
    }
  }
  // A colon is not a label character, so the 5m in 5m:1m ends cleanly before it.
  if (pos_ >= n || !IsLabelChar(in_[pos_])) return Make(TokenKind::kNumber, start);
  // Otherwise a duration: units, each after its digits (5m, 1h30m, 500ms).
  // The token takes what looks like one; ParseDuration checks the units'
  // order and the digits.
  if (!IsUnit(in_[pos_])) return Fail("bad number or duration");
  ++pos_;
  // Takes the second letter of ms. In 500ms the m is consumed above and the s here; in 1h30m the
  // loop then reads 30 and its m.
  if (pos_ < n && in_[pos_] == 's') ++pos_;
  while (pos_ < n && IsDigit(in_[pos_])) {
    digits();
    // A year cannot follow another unit: 1y1d passes, 1d1y fails.
    if (pos_ >= n || !IsLaterUnit(in_[pos_])) return Fail("bad duration");
    ++pos_;
    if (pos_ < n && in_[pos_] == 's') ++pos_;
  }
  if (pos_ < n && IsLabelChar(in_[pos_])) return Fail("bad duration");
  return Make(TokenKind::kDuration, start);
}

Token& Lexer::LexWord() {
  const size_t start = pos_;
  const size_t n = in_.size();
  size_t i = pos_;
  // Collecting the classes during the scan shows whether the word has a colon without a second
  // pass. Such a word, like job:sum, is never a keyword.
  uint8_t seen = 0;  // the classes of the word's characters
  while (i < n) {
    const uint8_t c = kCharClass[static_cast<uint8_t>(in_[i])];
    if ((c & (kDigit | kAlpha | kUnderscore | kColon)) == 0) break;
    seen |= c;
    ++i;
  }
  pos_ = i;
  const bool colon = (seen & kColon) != 0;
  Token& t = Make(colon ? TokenKind::kMetricIdentifier : TokenKind::kIdentifier, start);
  t.word = true;
  if (!colon) {
    if (const Keyword* k = LookupKeyword(t.text)) {
      // Only the kind and operators change; word stays true and the text is kept, so a caller can
      // still see the keyword as a word. For inf and nan the kind becomes kNumber.
      t.kind = k->kind;
      t.op = k->op;
      t.agg = k->agg;
    }
  }
  return t;
}

// Finds only where the string ends; escapes are neither decoded nor checked, and the token
// includes both quotes.
Token& Lexer::LexString() {
  const size_t start = pos_;
  const char quote = in_[pos_++];
  const size_t n = in_.size();
  // In a raw string a backslash is an ordinary byte and line feeds are allowed, so the next
  // backquote ends it.
  if (quote == '`') {
    size_t end = in_.find('`', pos_);
    if (end == std::string_view::npos) {
      pos_ = n;
      return Fail("unterminated raw string");
    }
    pos_ = end + 1;
    return Make(TokenKind::kString, start);
  }
  size_t i = pos_;
  while (i < n) {
    const char c = in_[i];
    if (c == '\\') {
      // Skipping the byte after the backslash keeps an escaped quote from ending the string. If
      // the backslash is the last byte, i passes n, so the code after the loop sets pos_ from n
      // and not from i.
      i += 2;
      continue;
    }
    if (c == '\n') {
      pos_ = i;
      return Fail("line feed in string");
    }
    ++i;
    if (c == quote) {
      pos_ = i;
      return Make(TokenKind::kString, start);
    }
  }
  pos_ = n;
  return Fail("unterminated string");
}

}  // namespace querylang
