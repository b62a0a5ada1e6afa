// The exposition model: what a scrape collects before it is written out.
//
// A MetricFamily is one metric name with its help text, its type and its
// samples; a Sample is one line of the exposition: the full sample name (for a
// histogram, the family name with _bucket, _sum or _count), its labels in the
// order written, and its value. These are plain values, built fresh by each
// scrape (registry.h) and formatted by text_format.h; nothing here is shared.
//
// Names follow Prometheus's rules: a metric name matches
// [a-zA-Z_:][a-zA-Z0-9_:]*, a label name [a-zA-Z_][a-zA-Z0-9_]* and does not
// begin with "__"; label values are any UTF-8 text.

#ifndef SCOPEGATE_PLATFORM_METRICS_FAMILY_H_
#define SCOPEGATE_PLATFORM_METRICS_FAMILY_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/histogram.h"

namespace platform {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge" or "histogram", as the TYPE line has it.
std::string_view MetricTypeName(MetricType type);

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};
using Labels = std::vector<Label>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;
};

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// Appends the samples of histogram `h` for family `name` with `labels`: one
// _bucket sample per bound and +Inf (labels plus le="<bound>"), then _sum and
// _count.
void AppendHistogramSamples(std::string_view name, const Labels& labels, const Histogram& h,
                            std::vector<Sample>* out);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_FAMILY_H_
