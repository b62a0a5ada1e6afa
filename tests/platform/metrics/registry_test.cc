/*
 * Registers metrics of several kinds, updates them through the returned references and checks the
 * text that Scrape produces. Callbacks and collectors have no such handle: their functions supply
 * the values instead. Further tests cover the scope-bound gauge hold, registrations that must
 * abort the process, and counting while another thread scrapes.
 */
#include "platform/metrics/registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RegistryTest, ScrapeShowsEveryKindInRegistrationOrder) {
  Registry r;
  // The references are used after later registrations, so adding a series must not move the
  // earlier ones.
  Counter& ok = r.AddCounter("requests_total", "Requests.", {{"outcome", "ok"}});
  // Same name, other labels: this joins the first family as a second line, under one HELP and
  // TYPE.
  Counter& failed =
      r.AddCounter("requests_total", "ignored: the first help stays", {{"outcome", "failed"}});
  Gauge& open = r.AddGauge("connections_open", "Connections.");
  const double bounds[] = {1};
  Histogram& latency = r.AddHistogram("latency_seconds", "Latency.", bounds);
  r.AddCallback(MetricType::kGauge, "entries", "Entries.", {{"cache", "tokens"}},
                [] { return 12.0; });
  // A collector appends complete samples, name and labels included, so its set of series need not
  // be known at registration.
  r.AddCollector(MetricType::kCounter, "codes_total", "Codes.", [](std::vector<Sample>* out) {
    out->push_back({"codes_total", {{"code", "404"}}, 2});
  });

  ok.Add(3);
  failed.Increment();
  open.Increment();
  open.Increment();
  open.Decrement();
  latency.Observe(0.5);

  EXPECT_EQ(r.Scrape(),
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{outcome=\"ok\"} 3\n"
            "requests_total{outcome=\"failed\"} 1\n"
            "# HELP connections_open Connections.\n"
            "# TYPE connections_open gauge\n"
            "connections_open 1\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"1\"} 1\n"
            "latency_seconds_bucket{le=\"+Inf\"} 1\n"
            "latency_seconds_sum 0.5\n"
            "latency_seconds_count 1\n"
            "# HELP entries Entries.\n"
            "# TYPE entries gauge\n"
            "entries{cache=\"tokens\"} 12\n"
            "# HELP codes_total Codes.\n"
            "# TYPE codes_total counter\n"
            "codes_total{code=\"404\"} 2\n");
}

TEST(RegistryTest, GaugeHoldFollowsItsOperation) {
  Registry r;
  Gauge& in_flight = r.AddGauge("in_flight", "In flight.");
  {
    GaugeHold a(in_flight);
    // If the source kept its claim, both destructors would decrement and the gauge would end at
    // -1.
    GaugeHold moved(std::move(a));  // the moved-from hold releases nothing
    EXPECT_EQ(in_flight.Value(), 1);
  }
  EXPECT_EQ(in_flight.Value(), 0);
}

TEST(RegistryDeathTest, MisuseAbortsAtRegistration) {
  const double bounds[] = {1};
  // Each message is matched against what the dying process writes to standard error, so rewording
  // an abort text needs a change here.
  const std::pair<const char*, std::function<void(Registry&)>> cases[] = {
      {"invalid metric name", [](Registry& r) { r.AddCounter("bad-name", "x"); }},
      {"invalid label name",
       [](Registry& r) {
         r.AddCounter("c", "x", {{"__x", "1"}});
       }},
      {"label name repeated",
       [](Registry& r) {
         r.AddCounter("c", "x", {{"a", "1"}, {"a", "2"}});
       }},
      {"another type",
       [](Registry& r) {
         r.AddCounter("c", "x");
         r.AddGauge("c", "x");
       }},
      {"registered twice",
       [](Registry& r) {
         r.AddCounter("c", "x", {{"a", "1"}});
         // Name and labels together make the duplicate; the same name with different labels is
         // accepted, as requests_total shows above.
         r.AddCounter("c", "x", {{"a", "1"}});
       }},
      {"label named le",
       [&](Registry& r) {
         // Histogram buckets add their own le label, which a caller's le would collide with.
         r.AddHistogram("h", "x", bounds, {{"le", "1"}});
       }},
      {"takes no other series",
       [](Registry& r) {
         r.AddCollector(MetricType::kCounter, "c", "x", [](std::vector<Sample>*) {});
         r.AddCounter("c", "x");
       }},
      {"counter or a gauge",
       [](Registry& r) {
         r.AddCallback(MetricType::kHistogram, "h", "x", {}, [] { return 1.0; });
       }},
  };
  for (const auto& [message, misuse] : cases) {
    EXPECT_DEATH(
        {
          Registry r;
          misuse(r);
        },
        message);
  }
}

TEST(RegistryTest, UpdatesRaceWithScrapesWithoutLosingCounts) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "C.");
  constexpr int kEach = 200000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) EXPECT_FALSE(r.Scrape().empty());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) c.Increment();
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers have finished, so scraping is not stopped while increments remain.
  done = true;
  scraper.join();
  // Two writers times 200000 gives 400000; a lost update would lower it.
  EXPECT_EQ(r.Scrape(), "# HELP c_total C.\n# TYPE c_total counter\nc_total 400000\n");
}

}  // namespace
}  // namespace platform
