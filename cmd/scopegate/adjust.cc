#include "cmd/scopegate/adjust.h"

#include <algorithm>

#include "cmd/scopegate/tree_trim.h"
#include "querylang/parser.h"
#include "querylang/printer.h"
#include "querylang/walker.h"

namespace scopegate {

using querylang::LabelMatcher;
using querylang::MatchType;

platform::Result<std::string> ExpressionAdjuster::Adjust(std::string_view query, size_t max_printed,
                                                         querylang::RegexBudget* budget) const {
  querylang::ParseOptions options;
  options.regex_budget = budget;
  options.max_printed = max_printed;
  if (!scope_.empty()) {
    options.added_label = kProjectLabel;
    options.added_value = scope_;
  }
  TreeTrim trim;  // ends after the tree
  size_t tree_bytes = 0;
  options.tree_bytes = &tree_bytes;
  querylang::ParseResult parsed = querylang::Parse(query, options);
  trim.Saw(tree_bytes);
  if (!parsed) {
    querylang::ParseError e = std::move(parsed).error();
    if (!e.limit) return platform::Fail(platform::Failure::Kind::kInvalid, std::move(e.text));
    if (e.printed == 0) return platform::Fail(platform::Failure::Kind::kLimit, std::move(e.text));
    // The printed text is the forwarded target's largest part: the refusal is
    // the one the forwarding would give, told before anything is printed.
    return platform::Fail(platform::Failure::Kind::kLimit,
                          "forwarded request target of at least " + std::to_string(e.printed) +
                              " bytes exceeds the upstream's limit of " +
                              std::to_string(max_printed) + " bytes");
  }
  radjust(parsed->get());
  // Room for the matchers scoping adds, so that printing rarely grows the
  // text again; never more than the limit allows.
  std::string text;
  text.reserve(std::min(query.size() * 2 + 64, max_printed == querylang::kNoPrintedLimit
                                                   ? query.size() * 2 + 64
                                                   : max_printed + 1));
  querylang::AppendExpr(**parsed, &text);
  return text;
}

namespace {

// Scopes each selector as the walk meets it; other nodes only lead on to
// their children. Selectors have no children, so the work is all in
// PreVisit.
class ScopeWalker final
    : public querylang::BasicWalker<ScopeWalker, querylang::Expr, querylang::NoResult> {
 public:
  explicit ScopeWalker(const ExpressionAdjuster& adjuster) : adjuster_(adjuster) {}

 public:
  bool PreVisit(querylang::Expr& e) {
    if (auto* v = e.If<querylang::VectorSelector>()) {
      adjuster_.AdjustMatchers(&v->matchers);
    } else if (auto* m = e.If<querylang::MatrixSelector>()) {
      adjuster_.AdjustMatchers(&m->matchers);
    }
    return true;
  }
  querylang::NoResult PostVisit(querylang::Expr&, std::span<querylang::NoResult>) { return {}; }

 private:
  const ExpressionAdjuster& adjuster_;
};

}  // namespace

void ExpressionAdjuster::radjust(querylang::Expr* expr) const { ScopeWalker(*this).Walk(*expr); }

std::vector<LabelMatcher> ExpressionAdjuster::adjustPayload(
    std::vector<LabelMatcher> matchers) const {
  AdjustMatchers(&matchers);
  return matchers;
}

void ExpressionAdjuster::AdjustMatchers(std::vector<LabelMatcher>* matchers) const {
  if (scope_.empty()) return;
  // Only added, never changed: the caller's own matchers narrow further.
  const bool holds = std::ranges::any_of(*matchers, [&](const LabelMatcher& m) {
    return m.type == MatchType::kEqual && m.name == kProjectLabel && m.value == scope_;
  });
  if (holds) return;
  LabelMatcher& scoped = matchers->emplace_back();  // type kEqual, made in place
  scoped.name.assign(kProjectLabel);
  scoped.value.assign(scope_);
}

}  // namespace scopegate
