/*
 * Checks the text output for metrics from the smallest piece up: single numbers, whole families
 * with escaping, histogram samples, and the rules for metric and label names. Expected strings are
 * compared byte for byte, so spacing and order count too.
 */
#include "platform/metrics/text_format.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextFormatTest, SampleValues) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {0.0005, "0.0005"},
      {1e-6, "1e-06"},
      {9007199254740992.0, "9007199254740992"},  // 2^53: still an exact integer
      {1e20, "1e+20"},                           // beyond it: shortest exact form
      {0.1 + 0.2, "0.30000000000000004"},        // reads back to the same double
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  // Comparing text also lets NaN be checked, since NaN is not equal to itself as a number.
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatSampleValue(v), text) << text;
}

TEST(TextFormatTest, FamiliesWithHelpTypeAndEscapedLabels) {
  std::vector<MetricFamily> families = {
      {"requests_total",
       "Requests served.\nBy route \\ code.",
       MetricType::kCounter,
       {{"requests_total", {{"route", "/api/v1/query"}, {"code", "200"}}, 7},
        {"requests_total", {{"route", "say \"hi\"\n\\"}, {"code", "500"}}, 1}}},
      {"idle", "Has no samples.", MetricType::kGauge, {}},
      {"up", "Plain.", MetricType::kGauge, {{"up", {}, 1}}},
  };
  // The idle family has no samples and leaves no trace, not even HELP. Help escapes newline and
  // backslash; label values escape the double quote too.
  EXPECT_EQ(FormatText(families),
            "# HELP requests_total Requests served.\\nBy route \\\\ code.\n"
            "# TYPE requests_total counter\n"
            "requests_total{route=\"/api/v1/query\",code=\"200\"} 7\n"
            "requests_total{route=\"say \\\"hi\\\"\\n\\\\\",code=\"500\"} 1\n"
            "# HELP up Plain.\n"
            "# TYPE up gauge\n"
            "up 1\n");
}

TEST(TextFormatTest, HistogramSamplesAreCumulativeWithInfBucket) {
  const double bounds[] = {0.5, 1};
  Histogram h(bounds);
  h.Observe(0.25);
  h.Observe(0.75);
  h.Observe(3);
  MetricFamily f{"latency_seconds", "Latency.", MetricType::kHistogram, {}};
  AppendHistogramSamples("latency_seconds", {{"path", "x"}}, h, &f.samples);
  // Buckets accumulate: 0.25 gives 1 up to 0.5, 0.75 makes 2 up to 1, and 3 makes 3 in +Inf; the
  // sum is 4.
  EXPECT_EQ(FormatText({&f, 1}),
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{path=\"x\",le=\"0.5\"} 1\n"
            "latency_seconds_bucket{path=\"x\",le=\"1\"} 2\n"
            "latency_seconds_bucket{path=\"x\",le=\"+Inf\"} 3\n"
            "latency_seconds_sum{path=\"x\"} 4\n"
            "latency_seconds_count{path=\"x\"} 3\n");
}

TEST(TextFormatTest, NameRules) {
  for (const char* ok : {"a", "_a", "a:b_c9", ":x"}) EXPECT_TRUE(IsValidMetricName(ok)) << ok;
  for (const char* bad : {"", "9a", "a-b", "a b", "é"}) EXPECT_FALSE(IsValidMetricName(bad)) << bad;
  for (const char* ok : {"a", "_a", "route", "le"}) EXPECT_TRUE(IsValidLabelName(ok)) << ok;
  // Labels are stricter than metric names: the colon is refused, and so is a leading double
  // underscore, though a single one passes.
  for (const char* bad : {"", "9a", "a:b", "__name__", "a-b"}) {
    EXPECT_FALSE(IsValidLabelName(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform
