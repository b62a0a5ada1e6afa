/*
 * Checks names against the exposition's character rules and flattens a histogram into plain
 * samples. The registry applies the two checks at registration, while AppendHistogramSamples runs
 * at each scrape and works from a single Snapshot, so the _count it writes equals its +Inf bucket.
 */
#include "platform/metrics/family.h"

#include "platform/metrics/text_format.h"

namespace platform {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators; without a default case, a compiler can warn
  // about an enumerator that has no name here.
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(IsLetter(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != ':') return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsLetter(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c)) return false;
  }
  return true;
}

void AppendHistogramSamples(std::string_view name, const Labels& labels, const Histogram& h,
                            std::vector<Sample>* out) {
  const Histogram::Snapshot s = h.Read();
  const std::string family(name);
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    Sample bucket{family + "_bucket", labels, static_cast<double>(s.cumulative[i])};
    // cumulative has one entry more than upper_bounds, and that last one is +Inf. Bounds 0.1 and
    // 0.5 with 2, 3 and 1 observations give le="0.1" 2, le="0.5" 5 and le="+Inf" 6.
    bucket.labels.push_back(
        {"le", i < s.upper_bounds.size() ? FormatSampleValue(s.upper_bounds[i]) : "+Inf"});
    out->push_back(std::move(bucket));
  }
  out->push_back({family + "_sum", labels, s.sum});
  out->push_back({family + "_count", labels, static_cast<double>(s.count)});
}

}  // namespace platform
