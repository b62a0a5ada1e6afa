// ExpressionAdjuster confines a query to one project.
//
// Every vector and matrix selector of the parsed query ends up with the
// equality matcher project_id="<scope>", so the forwarded query can only
// select that project's series whatever else it says; with the empty scope
// (an administrator asking for all projects) each selector instead loses its
// first project_id matcher and gains nothing. The result is the canonical
// printed text of the edited tree.
//
// An adjuster holds only a view of its scope. It is immutable after construction, so one
// instance may be used from several threads at once; each call parses its own
// tree. Adjust is meant for the request path: one parse, one walk, one print.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ADJUST_H_
#define SCOPEGATE_CMD_SCOPEGATE_ADJUST_H_

#include <string>
#include <string_view>
#include <vector>

#include "querylang/ast.h"

namespace scopegate {

struct AdjustResult {
  bool ok = false;
  std::string text;   // the printed, scoped expression when ok
  std::string error;  // the parser's message when !ok
};

// The label that ties a series to its project.
inline constexpr std::string_view kProjectLabel = "project_id";

class ExpressionAdjuster {
 public:
  // `scope` is the project ID; empty means all projects. The adjuster refers
  // to it: it must outlive the adjuster.
  explicit ExpressionAdjuster(std::string_view scope) : scope_(scope) {}

  // Parses `query`, scopes every selector and prints the result. A query the
  // parser rejects (also the empty one) yields !ok with the parser's message
  // and nothing else happens; after a successful parse it cannot fail.
  AdjustResult Adjust(std::string_view query) const;

  // Scopes every selector under `expr`, in place, each exactly once. Grouping
  // and matching labels and string arguments are left alone. `@` modifiers
  // and offsets are kept as they are. The walk keeps its own stack, so a
  // tree of any height is safe.
  // REQUIRES: expr != nullptr.
  void radjust(querylang::Expr* expr) const;

  // The scoping rule for one selector's matcher list (in the tree's order):
  // only the first project_id matcher is considered. With a project scope P,
  // a list whose first project_id matcher is already `="P"` is returned as
  // is; otherwise that matcher's value is cleared unless it equals P, and
  // project_id="P" is appended. With the empty scope that first matcher is
  // removed. The returned list replaces the selector's list.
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
