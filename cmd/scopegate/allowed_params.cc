#include "cmd/scopegate/allowed_params.h"

#include <algorithm>
#include <array>

namespace scopegate {

namespace {

using namespace std::string_view_literals;

// Each list in byte order, as AllowedParams promises.
constexpr std::array kQuery = {"limit"sv, "lookback_delta"sv, "query"sv,
                               "stats"sv, "time"sv,           "timeout"sv};
constexpr std::array kQueryRange = {"end"sv,   "limit"sv, "lookback_delta"sv, "query"sv,
                                    "start"sv, "stats"sv, "step"sv,           "timeout"sv};
constexpr std::array kExemplars = {"end"sv, "query"sv, "start"sv};
constexpr std::array kSelectors = {"end"sv, "limit"sv, "match[]"sv, "start"sv};
constexpr std::array kMetadata = {"limit"sv, "limit_per_metric"sv, "metric"sv};
constexpr std::array kRules = {"file[]"sv, "rule_group[]"sv, "rule_name[]"sv, "type"sv};

constexpr std::string_view kLabelPrefix = "/api/v1/label/";
constexpr std::string_view kLabelSuffix = "/values";

struct Route {
  std::string_view path;
  AllowedParams allowed;
};

constexpr Route kRoutes[] = {
    {"/api/v1/query", kQuery},
    {"/api/v1/query_range", kQueryRange},
    {"/api/v1/query_exemplars", kExemplars},
    {"/api/v1/series", kSelectors},
    {"/api/v1/labels", kSelectors},
    {"/api/v1/metadata", kMetadata},
    {"/api/v1/status/buildinfo", {}},
    {"/api/v1/rules", kRules},
    {"/api/v1/alerts", {}},
};

constexpr bool Sorted(AllowedParams list) { return std::is_sorted(list.begin(), list.end()); }
static_assert(Sorted(kQuery) && Sorted(kQueryRange) && Sorted(kExemplars) && Sorted(kSelectors) &&
              Sorted(kMetadata));

// The label values route: a label name between the prefix and the suffix (which names
// the router serves is its own decision).
bool IsLabelValues(std::string_view path) {
  return path.size() > kLabelPrefix.size() + kLabelSuffix.size() &&
         path.starts_with(kLabelPrefix) && path.ends_with(kLabelSuffix);
}

// Whether `name` is on `allowed`. The lists are a few short names: looking at each, its length
// first, costs less than a binary search, which compares bytes at every step.
bool Listed(AllowedParams allowed, std::string_view name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

}  // namespace

AllowedParams AllowedParamsFor(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return r.allowed;
  }
  if (IsLabelValues(path)) return kSelectors;
  return {};
}

std::string DropUnlisted(AllowedParams allowed, platform::Values& params) {
  std::string dropped;
  size_t unnamed = 0;  // dropped names beyond the report's limit
  for (auto it = params.begin(); it != params.end();) {
    if (Listed(allowed, it->first)) {
      ++it;
      continue;
    }
    if (it->first != "all_projects") {
      if (dropped.size() + 1 + it->first.size() > kDroppedReportLimit) {
        ++unnamed;
      } else {
        if (!dropped.empty()) dropped.push_back(',');
        dropped.append(it->first);
      }
    }
    it = params.erase(it);
  }
  if (unnamed != 0) {
    if (!dropped.empty()) dropped.push_back(',');
    dropped += "(" + std::to_string(unnamed) + " more)";
  }
  return dropped;
}

}  // namespace scopegate
