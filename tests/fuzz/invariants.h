// The promises every accepted query must keep, checked by the property
// test and the fuzz target alike:
//  1. printing is a fixed point: print(parse(print(parse(q)))) == print(parse(q));
//  2. after scoping to a project, the printed text parses again and every
//     vector and matrix selector in it holds project_id="<project>";
//  3. the printed size the parse counts is never more than the printed size:
//     a limit of exactly the printed (or scoped) size accepts the query;
//  4. the memory the parse counts is at least what the tree it returns holds
//     (querylang/tree_size.h), and a limit of exactly that accepts the query.

#ifndef SCOPEGATE_TESTS_FUZZ_INVARIANTS_H_
#define SCOPEGATE_TESTS_FUZZ_INVARIANTS_H_

#include <string>
#include <string_view>

#include "cmd/scopegate/adjust.h"
#include "querylang/parser.h"
#include "querylang/printed_size.h"
#include "querylang/printer.h"
#include "querylang/tree_size.h"
#include "querylang/walker.h"

namespace scopegate::testing {

// Whether every selector under `e` carries the equality matcher on the
// project label with value `project`. Walks with an explicit stack, so trees
// of any height are checked.
inline bool AllSelectorsScoped(const querylang::Expr& e, std::string_view project) {
  class Checker final : public querylang::BasicWalker<Checker, const querylang::Expr, bool> {
   public:
    explicit Checker(std::string_view project) : project_(project) {}

   public:
    bool PostVisit(const querylang::Expr& e, std::span<bool> children) {
      if (const auto* v = e.If<querylang::VectorSelector>()) return Has(v->matchers);
      if (const auto* m = e.If<querylang::MatrixSelector>()) return Has(m->matchers);
      for (bool scoped : children) {
        if (!scoped) return false;
      }
      return true;
    }

   private:
    bool Has(const std::vector<querylang::LabelMatcher>& ms) const {
      for (const auto& m : ms) {
        if (m.type == querylang::MatchType::kEqual && m.name == kProjectLabel &&
            m.value == project_) {
          return true;
        }
      }
      return false;
    }
    std::string_view project_;
  };
  return Checker(project).Walk(e);
}

// Checks both promises for `query`. Returns an empty text when they hold (or
// the query is rejected, which is not a violation), else what went wrong.
inline std::string CheckInvariants(std::string_view query, const std::string& project = "p1") {
  querylang::ParseResult first = querylang::Parse(query);
  if (!first.has_value()) return {};
  const std::string printed = querylang::Print(**first);
  querylang::ParseResult second = querylang::Parse(printed);
  if (!second.has_value()) return "printed text rejected: " + printed + ": " + second.error().text;
  const std::string reprinted = querylang::Print(**second);
  if (reprinted != printed) return "printing not a fixed point: " + printed + " vs " + reprinted;

  platform::Result<std::string> scoped = ExpressionAdjuster(project).Adjust(query);
  if (!scoped) return "adjust rejected an accepted query: " + scoped.error().message();
  querylang::ParseResult third = querylang::Parse(*scoped);
  if (!third.has_value()) return "scoped text rejected: " + *scoped + ": " + third.error().text;
  if (!AllSelectorsScoped(**third, project)) return "selector left unscoped: " + *scoped;

  if (querylang::TokensPrintedSize(query, querylang::kNoPrintedLimit) > printed.size()) {
    return "printed size overcounted by the tokens: " + printed;
  }
  querylang::ParseOptions exact;
  exact.max_printed = printed.size();
  querylang::ParseResult bounded = querylang::Parse(query, exact);
  if (!bounded.has_value()) return "printed size overcounted: " + bounded.error().text;
  if (querylang::TokensPrintedSize(query, querylang::kNoPrintedLimit, kProjectLabel, project) >
      scoped->size()) {
    return "scoped size overcounted by the tokens: " + *scoped;
  }
  platform::Result<std::string> fits = ExpressionAdjuster(project).Adjust(query, scoped->size());
  if (!fits) return "scoped size overcounted: " + fits.error().message();

  size_t counted = 0;
  querylang::ParseOptions tree;
  tree.tree_bytes = &counted;
  querylang::ParseResult sized = querylang::Parse(query, tree);
  if (!sized.has_value()) return "tree limit refused an accepted query: " + sized.error().text;
  const size_t held = querylang::TreeBytes(**sized);
  if (counted < held) {
    return "tree memory counted " + std::to_string(counted) + ", held " + std::to_string(held);
  }
  tree.max_tree_bytes = counted;
  if (!querylang::Parse(query, tree).has_value()) return "tree memory overcounted";
  return {};
}

}  // namespace scopegate::testing

#endif  // SCOPEGATE_TESTS_FUZZ_INVARIANTS_H_
