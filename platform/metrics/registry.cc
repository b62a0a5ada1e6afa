/*
 * Keeps registered series grouped by family and turns them into MetricFamily values at each
 * scrape. A registration takes mu_, finds or creates its family through FamilyFor and adds a
 * series holding its source; all but collectors go through the label checks of AddSeries. Collect
 * takes the same mutex, reads every series by the kind of source it holds, and hands over values
 * that no longer depend on the registry.
 */
#include "platform/metrics/registry.h"

#include <cstdio>
#include <cstdlib>

#include "platform/metrics/text_format.h"

namespace platform {

namespace {

// The name is a view that need not end in a null byte, so it is printed with an explicit length.
[[noreturn]] void Misuse(std::string_view name, const char* what) {
  std::fprintf(stderr, "metrics registry: %.*s: %s\n", static_cast<int>(name.size()), name.data(),
               what);
  std::abort();
}

}  // namespace

// Registration fills one of the members after labels, and Collect tells from the one that is set
// how to read the series.
struct Registry::Series {
  Labels labels;
  // Metrics are held by pointer because the series vector moves its elements as it grows, while
  // callers keep references to the metrics for as long as the registry lives.
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
  Collector collect;
};

struct Registry::Family {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<Series> series;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Call with mu_ held. Each family has its own allocation, so the returned reference stays valid
// when families_ grows.
Registry::Family& Registry::FamilyFor(std::string_view name, std::string_view help,
                                      MetricType type) {
  if (!IsValidMetricName(name)) Misuse(name, "invalid metric name");
  for (auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type) Misuse(name, "registered again with another type");
    return *f;
  }
  families_.push_back(
      std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
  return *families_.back();
}

// Call with mu_ held. The result points into the family's vector and the next series added may
// move it, so callers fill in the source at once, under the same lock.
Registry::Series& Registry::AddSeries(Family& family, Labels labels) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!IsValidLabelName(labels[i].name)) Misuse(family.name, "invalid label name");
    if (family.type == MetricType::kHistogram && labels[i].name == "le") {
      Misuse(family.name, "a histogram cannot have a label named le");
    }
    for (size_t j = 0; j < i; ++j) {
      if (labels[j].name == labels[i].name) Misuse(family.name, "label name repeated");
    }
  }
  for (const Series& s : family.series) {
    // Tested before the labels: a collector's entry has none, so a labelled series would otherwise
    // be let in beside it.
    if (s.collect) Misuse(family.name, "a collected family takes no other series");
    if (s.labels == labels) Misuse(family.name, "series registered twice");
  }
  family.series.push_back(Series{std::move(labels), {}, {}, {}, {}, {}});
  return family.series.back();
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  Series& s = AddSeries(FamilyFor(name, help, MetricType::kCounter), std::move(labels));
  s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  Series& s = AddSeries(FamilyFor(name, help, MetricType::kGauge), std::move(labels));
  s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::span<const double> upper_bounds, Labels labels) {
  std::lock_guard lock(mu_);
  Series& s = AddSeries(FamilyFor(name, help, MetricType::kHistogram), std::move(labels));
  s.histogram = std::make_unique<Histogram>(upper_bounds);
  return *s.histogram;
}

void Registry::AddCallback(MetricType type, std::string_view name, std::string_view help,
                           Labels labels, std::function<double()> read) {
  // A callback yields a single number, while a histogram needs a sample per bucket plus a sum and
  // a count.
  if (type == MetricType::kHistogram) Misuse(name, "a callback reads a counter or a gauge");
  std::lock_guard lock(mu_);
  AddSeries(FamilyFor(name, help, type), std::move(labels)).read = std::move(read);
}

void Registry::AddCollector(MetricType type, std::string_view name, std::string_view help,
                            Collector collect) {
  std::lock_guard lock(mu_);
  Family& family = FamilyFor(name, help, type);
  // Refuses a second collector as well as a collector after ordinary series; AddSeries covers the
  // reverse order.
  if (!family.series.empty()) Misuse(name, "a collected family takes no other series");
  family.series.push_back(Series{{}, {}, {}, {}, {}, std::move(collect)});
}

std::vector<MetricFamily> Registry::Collect() const {
  // Held while callbacks and collectors run, so these must not register metrics in this registry
  // or scrape it: the mutex is not recursive. A slow callback also delays registrations and other
  // scrapes.
  std::lock_guard lock(mu_);
  std::vector<MetricFamily> out;
  out.reserve(families_.size());
  for (const auto& f : families_) {
    MetricFamily m{f->name, f->help, f->type, {}};
    for (const Series& s : f->series) {
      if (s.collect) {
        s.collect(&m.samples);
      } else if (s.histogram) {
        AppendHistogramSamples(f->name, s.labels, *s.histogram, &m.samples);
      } else {
        double v = 0;
        // A double holds whole numbers exactly only up to 2^53; a larger count is rounded.
        if (s.counter) v = static_cast<double>(s.counter->Value());
        if (s.gauge) v = static_cast<double>(s.gauge->Value());
        if (s.read) v = s.read();
        m.samples.push_back({f->name, s.labels, v});
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Collect has released mu_ by the time the text is built, so formatting holds up no registration.
std::string Registry::Scrape() const { return FormatText(Collect()); }

}  // namespace platform
