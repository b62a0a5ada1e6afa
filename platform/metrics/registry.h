// Registry: the metrics of one process, and the scrape that reads them all.
//
// At start-up the owner of each figure registers it: a Counter, Gauge or
// Histogram that the registry creates and owns (the caller keeps the returned
// reference and updates it on its hot path, lock-free), a callback read at
// scrape time (a figure some other object already keeps: a cache's size, the
// process's memory), or a collector that writes a whole family at scrape time
// (series whose label values are only known as they occur, such as the status
// codes of answers). Several registrations under one name form one family; they
// must agree on its type, and the first one's help text is kept.
//
// Registration checks what a reader of the exposition relies on: valid metric
// and label names, one type per family, no two series of a family with the same
// labels (collectors excepted, which answer for their own samples), no label
// named "le" on a histogram. A registration that breaks them is a programming
// error and aborts the process at start-up.
//
// Ownership: metrics and callbacks live as long as the registry. A callback or
// collector must stay valid, and safe to call from a scrape's thread, for that
// long.
//
// Thread-safety: all members may be called concurrently; one mutex guards the
// list of families and is taken by registration and by Collect only, never by
// the updates of a metric.

#ifndef SCOPEGATE_PLATFORM_METRICS_REGISTRY_H_
#define SCOPEGATE_PLATFORM_METRICS_REGISTRY_H_

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/counter.h"
#include "platform/metrics/family.h"
#include "platform/metrics/histogram.h"

namespace platform {

class Registry {
 public:
  // Appends the samples of one family (sample names included) to `out`.
  using Collector = std::function<void(std::vector<Sample>* out)>;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, Labels labels = {});
  // REQUIRES: `upper_bounds` as Histogram's constructor requires.
  Histogram& AddHistogram(std::string_view name, std::string_view help,
                          std::span<const double> upper_bounds, Labels labels = {});

  // A counter or gauge whose value `read` returns at each scrape.
  // REQUIRES: type is kCounter or kGauge.
  void AddCallback(MetricType type, std::string_view name, std::string_view help, Labels labels,
                   std::function<double()> read);

  // A family whose samples `collect` writes at each scrape.
  void AddCollector(MetricType type, std::string_view name, std::string_view help,
                    Collector collect);

  // Reads every metric: the families in order of first registration, each
  // series in order of registration.
  std::vector<MetricFamily> Collect() const;

  // Collect, written in the text exposition format (text_format.h).
  std::string Scrape() const;

 private:
  struct Series;
  struct Family;

  // The family `name`, created if new; aborts on a bad name or a type conflict.
  Family& FamilyFor(std::string_view name, std::string_view help, MetricType type);
  // Checks `labels` and adds a series with them to `family`.
  Series& AddSeries(Family& family, Labels labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;  // guarded by mu_
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_REGISTRY_H_
