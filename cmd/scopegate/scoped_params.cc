#include "cmd/scopegate/scoped_params.h"

#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cmd/scopegate/adjust.h"
#include "cmd/scopegate/adjusted_memo.h"
#include "cmd/scopegate/forwarder.h"
#include "cmd/scopegate/tree_trim.h"
#include "querylang/parser.h"
#include "querylang/printer.h"

namespace scopegate {

namespace {

constexpr std::string_view kMatchParam = "match[]";

BadData Invalid(std::string_view param, std::string_view reason) {
  std::string error = "invalid parameter \"";
  error += param;
  error += "\": ";
  error += reason;
  return BadData{std::move(error)};
}

// Parses `text` as one series selector and prints it scoped; the text of the
// failure when it is not one. The selectors of one request share `budget`.
std::optional<BadData> ScopeSelector(std::string_view text, const ExpressionAdjuster& adjuster,
                                     querylang::RegexBudget& budget, TreeTrim& trim,
                                     std::string* out) {
  querylang::ParseOptions options;
  options.regex_budget = &budget;
  size_t tree_bytes = 0;
  options.tree_bytes = &tree_bytes;
  querylang::ParseResult parsed = querylang::Parse(text, options);
  trim.Saw(tree_bytes);
  if (!parsed && parsed.error().limit) return BadData{parsed.error().text, true};
  if (!parsed) return Invalid(kMatchParam, parsed.error().text);
  auto* selector = (*parsed)->If<querylang::VectorSelector>();
  // A series selector is the bare selector: no offset and no @ modifier.
  if (selector == nullptr || selector->offset != querylang::Duration::zero() || selector->at) {
    return Invalid(kMatchParam, "not a series selector (a metric name and/or label matchers)");
  }
  adjuster.AdjustMatchers(&selector->matchers);
  out->clear();
  querylang::AppendExpr(*selector, out);
  return std::nullopt;
}

}  // namespace

std::optional<BadData> ScopeQueryParam(std::string_view query, std::string_view scope,
                                       platform::Values& params) {
  // The list is emptied and refilled rather than replaced: no new list.
  if (const std::string* memo = AdjustedMemo::Find(query, scope)) {
    std::vector<std::string>& list = params["query"];
    list.clear();
    list.push_back(*memo);
    return std::nullopt;
  }
  // A query printed longer than the upstream reads could never be forwarded:
  // it is refused while parsing, before its whole tree is built.
  platform::Result<std::string> adjusted =
      ExpressionAdjuster(scope).Adjust(query, kForwardTargetLimit);
  if (!adjusted && adjusted.error().IsLimit()) return BadData{adjusted.error().message(), true};
  if (!adjusted) return Invalid("query", adjusted.error().message());
  AdjustedMemo::Remember(query, scope, *adjusted);
  std::vector<std::string>& list = params["query"];
  list.clear();
  list.push_back(std::move(*adjusted));
  return std::nullopt;
}

std::optional<BadData> ScopeMatchParams(const std::string& scope, NoMatchers none,
                                        platform::Values& params) {
  auto it = params.find(kMatchParam);
  if (it == params.end() || it->second.empty()) {
    if (none == NoMatchers::kSelectProject && !scope.empty()) {
      params[std::string(kMatchParam)] = {ProjectSelector(scope)};
    }
    return std::nullopt;
  }
  const ExpressionAdjuster adjuster(scope);
  querylang::RegexBudget budget;
  TreeTrim trim;
  std::vector<std::string> scoped(it->second.size());
  for (size_t i = 0; i < scoped.size(); ++i) {
    if (auto bad = ScopeSelector(it->second[i], adjuster, budget, trim, &scoped[i])) return bad;
  }
  it->second = std::move(scoped);
  return std::nullopt;
}

std::string ProjectSelector(const std::string& scope) {
  querylang::VectorSelector selector;
  selector.matchers.push_back(querylang::LabelMatcher::Equal(std::string(kProjectLabel), scope));
  std::string out;
  querylang::AppendExpr(selector, &out);
  return out;
}

// Serializing escapes the text, so the quotes Invalid puts around a parameter name arrive as \"
// inside the JSON string.
std::string BadDataBody(std::string_view error) {
  boost::json::object doc;
  doc["status"] = "error";
  doc["errorType"] = "bad_data";
  doc["error"] = error;
  return boost::json::serialize(doc);
}

}  // namespace scopegate
