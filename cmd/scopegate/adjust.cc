#include "cmd/scopegate/adjust.h"

#include <algorithm>

#include "querylang/parser.h"
#include "querylang/printer.h"
#include "querylang/walker.h"

namespace scopegate {

using querylang::LabelMatcher;
using querylang::MatchType;

AdjustResult ExpressionAdjuster::Adjust(std::string_view query) const {
  querylang::ParseResult parsed = querylang::Parse(query);
  AdjustResult result;
  if (!parsed) {
    result.error = std::move(parsed.error().text);
    return result;
  }
  radjust(parsed->get());
  result.ok = true;
  // Room for the matchers scoping adds, so that printing rarely grows the
  // text again.
  result.text.reserve(query.size() * 2 + 64);
  querylang::AppendExpr(**parsed, &result.text);
  return result;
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
  auto found = std::ranges::find(*matchers, kProjectLabel, &LabelMatcher::name);
  if (scope_.empty()) {
    if (found != matchers->end()) matchers->erase(found);
    return;
  }
  if (found != matchers->end()) {
    if (found->value == scope_) {
      if (found->type == MatchType::kEqual) return;
    } else {
      // Only the printed text of a cleared matcher matters from here on.
      found->value.clear();
    }
  }
  LabelMatcher& scoped = matchers->emplace_back();  // type kEqual, made in place
  scoped.name.assign(kProjectLabel);
  scoped.value.assign(scope_);
}

}  // namespace scopegate
