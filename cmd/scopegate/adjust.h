// ExpressionAdjuster confines a query to one project.
//
// Scoping only adds: it never removes or alters a matcher the caller wrote.
// Every vector and matrix selector of the parsed query ends up holding the
// equality matcher project_id="<scope>" beside all of its own matchers; since
// a selector's matchers all have to hold at once, the forwarded query can only
// select that project's series, and a caller's own project_id matchers
// (`=~".*"`, `=~"P|Q"`, `!="Q"`) answer exactly what a store holding only that
// project's series would answer. With the empty scope (an administrator asking
// for all projects) selectors are left as written. The result is the
// canonical printed text of the tree.
//
// An adjuster holds only a view of its scope. It is immutable after construction, so one
// instance may be used from several threads at once; each call parses its own
// tree. Adjust is meant for the request path: one parse, one walk, one print.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ADJUST_H_
#define SCOPEGATE_CMD_SCOPEGATE_ADJUST_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "querylang/ast.h"
#include "querylang/parser.h"
#include "querylang/regex_budget.h"

namespace scopegate {

// The label that ties a series to its project.
inline constexpr std::string_view kProjectLabel = "project_id";

class ExpressionAdjuster {
 public:
  // `scope` is the project ID; empty means all projects. The adjuster refers
  // to it: it must outlive the adjuster.
  explicit ExpressionAdjuster(std::string_view scope) : scope_(scope) {}

  // Parses `query`, scopes every selector and returns the printed text. A
  // query the parser rejects (also the empty one) fails with the parser's
  // message, of kind kInvalid, and nothing else happens. The query's regular
  // expressions are checked within `budget` (a fresh one when null; see
  // querylang/regex_budget.h); a query over it fails with kind kLimit.
  // When the printed text would be longer than `max_printed` bytes (which
  // the parse tells before anything is printed), it fails with kind kLimit
  // as soon as the parse knows, before the whole tree is built; the message
  // is "forwarded request target of at least N bytes exceeds the upstream's
  // limit of M bytes" with M = `max_printed`. After a successful parse within
  // those limits it cannot fail.
  platform::Result<std::string> Adjust(std::string_view query,
                                       size_t max_printed = querylang::kNoPrintedLimit,
                                       querylang::RegexBudget* budget = nullptr) const;

  // Scopes every selector under `expr`, in place, each exactly once. Grouping
  // and matching labels and string arguments are left alone. `@` modifiers
  // and offsets are kept as they are. The walk keeps its own stack, so a
  // tree of any height is safe.
  // REQUIRES: expr != nullptr.
  void radjust(querylang::Expr* expr) const;

  // The scoping rule for one selector's matcher list (in the tree's order).
  // With a project scope P, project_id="P" is appended unless the list
  // already holds exactly that matcher (type `=`, name project_id, value P,
  // anywhere in the list); no matcher of the list is removed or changed.
  // With the empty scope the list is returned as it is. The returned list
  // replaces the selector's list.
  std::vector<querylang::LabelMatcher> adjustPayload(
      std::vector<querylang::LabelMatcher> matchers) const;

  // The same rule applied to *matchers in place.
  // REQUIRES: matchers != nullptr.
  void AdjustMatchers(std::vector<querylang::LabelMatcher>* matchers) const;

  std::string_view scope() const { return scope_; }

 private:
  std::string_view scope_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ADJUST_H_
