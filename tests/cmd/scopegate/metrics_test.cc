/*
 * Drives ServiceMetrics through its recording calls and checks the result in the text of a scrape,
 * so names and labels are tested as they are written out. Samples turns that text into a map, and
 * the tests look up whole keys in it. Requests and cache lookups are recorded by a single call,
 * while validations and forwarded queries are opened first and closed through the record object
 * they return. Each test works on its own ServiceMetrics, so the expected counts come from that
 * test's calls alone.
 */
#include "cmd/scopegate/metrics.h"

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

// name{labels} -> value of one scrape, labels written as the exposition has them.
std::map<std::string, double> Samples(const ServiceMetrics& m) {
  std::map<std::string, double> out;
  std::string text = m.Scrape();
  size_t at = 0;
  while (at < text.size()) {
    // The exposition format ends every line with a newline, the last one too, so there is one to
    // find and end + 1 is where the next line starts.
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Split at the last blank, since a label value may hold blanks itself. What follows is read as
    // the value, so a sample must not carry a timestamp.
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The label is the failure's kind, whatever its words: the words a client used to write for
// each kind, reworded, and words of other kinds inside a query, count under the kind alone.
TEST(UpstreamFailureTest, CountsByKindNotByWords) {
  using Kind = platform::Failure::Kind;
  const struct {
    Kind kind;
    const char* words;
    const char* label;
  } cases[] = {
      {Kind::kConnect, "dial tcp 127.0.0.1:9: connect: connection refused", "connect"},
      {Kind::kConnect, "no route to the upstream", "connect"},
      {Kind::kReset, "EOF", "reset"},
      {Kind::kReset, "the upstream hung up", "reset"},
      {Kind::kTimeout, "i/o timeout", "timeout"},
      {Kind::kTimeout, "took too long", "timeout"},
      {Kind::kCancelled, "context canceled", "cancelled"},
      {Kind::kCancelled, "the caller left", "cancelled"},
      {Kind::kLimit, "stopped after 10 redirects: dial tcp EOF reset timeout", "other"},
      {Kind::kInvalid, "failed to parse Location header \"connection_reset\"", "other"},
      {Kind::kRefused, "context canceled", "other"},
      {Kind::kOther, "connection reset by peer", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // A new object for each case, so that the case's own label must read 1 and the other four 0.
    ServiceMetrics m("x");
    m.StartForward().Failed(platform::Fail(c.kind, std::string("Get \"http://h/\": ") + c.words));
    const auto s = Samples(m);
    // at() throws on a key that is not there, so all five kinds have to be written out even while
    // their count is zero.
    for (const char* label : {"connect", "reset", "timeout", "cancelled", "other"}) {
      const std::string key =
          std::string("scopegate_query_upstream_failures_total{kind=\"") + label + "\"}";
      EXPECT_EQ(s.at(key), std::string_view(label) == c.label ? 1 : 0) << key;
    }
  }
}

TEST(ServiceMetricsTest, RequestsByRouteAndCode) {
  ServiceMetrics m("1.2.3");
  m.RequestServed("/api/v1/query", 200, std::chrono::milliseconds(3));
  m.RequestServed("/api/v1/query", 200, std::chrono::milliseconds(30));
  m.RequestServed("/api/v1/query", 503, std::chrono::seconds(2));
  m.RequestServed("", 404, std::chrono::microseconds(100));
  m.RequestServed("/metrics", 999, std::chrono::microseconds(100));
  const auto s = Samples(m);
  // Buckets are cumulative: of the 3 ms, 30 ms and 2 s requests, the first is within 0.005, the
  // first two within 0.05, and all three within +Inf. An empty route is labelled "unrouted", and
  // the code 999 is counted as "other".
  const std::pair<const char*, double> want[] = {
      {"scopegate_build_info{version=\"1.2.3\"}", 1},
      {"scopegate_http_requests_total{route=\"/api/v1/query\",code=\"200\"}", 2},
      {"scopegate_http_requests_total{route=\"/api/v1/query\",code=\"503\"}", 1},
      {"scopegate_http_requests_total{route=\"unrouted\",code=\"404\"}", 1},
      {"scopegate_http_requests_total{route=\"/metrics\",code=\"other\"}", 1},
      {"scopegate_http_request_duration_seconds_bucket{route=\"/api/v1/query\",le=\"0.005\"}", 1},
      {"scopegate_http_request_duration_seconds_bucket{route=\"/api/v1/query\",le=\"0.05\"}", 2},
      {"scopegate_http_request_duration_seconds_bucket{route=\"/api/v1/query\",le=\"+Inf\"}", 3},
      {"scopegate_http_request_duration_seconds_count{route=\"unrouted\"}", 1},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(s.count(key)) << key;
    EXPECT_EQ(s.at(key), value) << key;
  }
  // Codes that never occurred are not written out.
  EXPECT_FALSE(s.count("scopegate_http_requests_total{route=\"/api/v1/query\",code=\"404\"}"));
}

TEST(ServiceMetricsTest, RouteTableIsBoundedAndSafeUnderConcurrentFirstSightings) {
  ServiceMetrics m("x");
  // Two threads see many new routes at once: each route gets exactly one slot,
  // and those beyond the table's size are counted as "other".
  constexpr int kRoutes = ServiceMetrics::kMaxRoutes + 20;
  auto serve = [&m] {
    for (int i = 0; i < kRoutes; ++i) {
      m.RequestServed("/r" + std::to_string(i), 200, std::chrono::milliseconds(1));
    }
  };
  std::thread a(serve), b(serve);
  a.join();
  b.join();
  const auto s = Samples(m);
  std::set<std::string> routes;
  double total = 0;
  for (const auto& [key, value] : s) {
    // The scrape holds other metrics as well; rfind from position 0 matches only at the start of
    // the key.
    if (key.rfind("scopegate_http_requests_total{", 0) != 0) continue;
    routes.insert(key);
    total += value;
  }
  // No request may be lost to the race: both threads' calls add up, whether counted under their
  // own route or under "other".
  EXPECT_EQ(total, 2 * kRoutes);
  // Slot 0 is "unrouted" (unused here); the other slots hold one route each.
  EXPECT_EQ(routes.size(), ServiceMetrics::kMaxRoutes - 1 + 1);
  // Each thread serves "/r0" before anything else, so it gets its slot while the table still has
  // room, whichever thread is first.
  EXPECT_EQ(s.at("scopegate_http_requests_total{route=\"/r0\",code=\"200\"}"), 2);
  // With 20 routes more than kMaxRoutes and one slot taken by "unrouted", 21 routes find no place;
  // two threads make that 42 requests.
  EXPECT_EQ(s.at("scopegate_http_requests_total{route=\"other\",code=\"200\"}"),
            2 * (kRoutes - (ServiceMetrics::kMaxRoutes - 1)));
}

TEST(ServiceMetricsTest, ValidationOutcomesAndInFlight) {
  ServiceMetrics m("x");
  // An identity is "ok", a 401 without a text is "refused", and a 500 with one is "failed".
  const std::pair<Validation, const char*> cases[] = {
      {Validation{Identity{"p1", false}, std::nullopt}, "ok"},
      {Validation{std::nullopt, Error{401, std::nullopt}}, "refused"},
      {Validation{std::nullopt, Error{500, std::string("Get \"u\": refused")}}, "failed"},
  };
  for (const auto& [v, outcome] : cases) {
    ValidationRecord record = m.StartValidation(AuthPath::kKeystone);
    // The validation is in flight from its start until the record is called. The earlier rounds
    // have ended theirs, so the gauge reads 1 in every round.
    EXPECT_EQ(Samples(m).at("scopegate_validations_in_flight"), 1);
    // The record hands the validation back, so it can stand in the middle of a call chain.
    Validation back = record(v);
    record(v);  // a second pass records nothing more
    EXPECT_EQ(back.err.has_value(), v.err.has_value());
    const std::string key =
        std::string("scopegate_validations_total{path=\"keystone\",outcome=\"") + outcome + "\"}";
    EXPECT_EQ(Samples(m).at(key), 1) << key;
  }
  { ValidationRecord abandoned = m.StartValidation(AuthPath::kBackend); }
  const auto s = Samples(m);
  // The abandoned record left the gauge when it was destroyed, yet its path shows no duration
  // below: only a validation with an outcome is timed.
  EXPECT_EQ(s.at("scopegate_validations_in_flight"), 0);
  // Three, not six, since the second call of each record is ignored.
  EXPECT_EQ(s.at("scopegate_validation_duration_seconds_count{path=\"keystone\"}"), 3);
  EXPECT_EQ(s.at("scopegate_validation_duration_seconds_count{path=\"backend\"}"), 0);
  EXPECT_EQ(s.at("scopegate_validation_duration_seconds_count{path=\"application_credential\"}"),
            0);
}

// An application credential's exchange is counted on a path of its own, not Keystone's.
TEST(ServiceMetricsTest, ApplicationCredentialExchangesHaveTheirOwnPath) {
  ServiceMetrics m("x");
  m.StartValidation(AuthPath::kApplicationCredential)(Validation{Identity{"p1"}, std::nullopt});
  m.StartValidation(AuthPath::kApplicationCredential)(
      Validation{std::nullopt, Error{401, std::nullopt}});
  const auto s = Samples(m);
  EXPECT_EQ(s.at("scopegate_validations_total{path=\"application_credential\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(
      s.at("scopegate_validations_total{path=\"application_credential\",outcome=\"refused\"}"), 1);
  // The duration is counted for a refused exchange as well as for a good one.
  EXPECT_EQ(s.at("scopegate_validation_duration_seconds_count{path=\"application_credential\"}"),
            2);
  for (const char* path : {"keystone", "backend"}) {
    EXPECT_EQ(
        s.at(std::string("scopegate_validation_duration_seconds_count{path=\"") + path + "\"}"), 0)
        << path;
  }
}

TEST(ServiceMetricsTest, ForwardedQueries) {
  ServiceMetrics m("x");
  {
    ForwardRecord streamed = m.StartForward();
    streamed.FirstByte();
    streamed.Finished();
  }
  // An exchange that ended without an error or a failure is a finished one, even if no first byte
  // was reported.
  m.StartForward().Ended(std::nullopt, platform::Failure());
  const std::string cut = "transfer closed with 10 bytes remaining to read";
  m.StartForward().Ended(Error{500, cut}, platform::Fail(platform::Failure::Kind::kReset, cut));
  m.StartForward().Failed(
      platform::Fail(platform::Failure::Kind::kConnect,
                     "Get \"http://h/\": Failed to connect to h port 1: Connection refused"));
  // The caller went away while the answer was relayed: the exchange itself did not fail.
  m.StartForward().Ended(Error{500, "Get \"http://h/api/v1/query?query=up\": context canceled"},
                         platform::Failure());
  m.StartForward().Cancelled();
  const auto s = Samples(m);
  EXPECT_EQ(s.at("scopegate_query_upstream_first_byte_seconds_count"), 1);
  // Only the streamed query and the one that ended without an error are timed; the four others
  // appear in the failure counts alone.
  EXPECT_EQ(s.at("scopegate_query_upstream_duration_seconds_count"), 2);
  EXPECT_EQ(s.at("scopegate_query_upstream_failures_total{kind=\"reset\"}"), 1);
  EXPECT_EQ(s.at("scopegate_query_upstream_failures_total{kind=\"connect\"}"), 1);
  // One is the explicit Cancelled(), the other the Ended() that had an error but an empty failure.
  EXPECT_EQ(s.at("scopegate_query_upstream_failures_total{kind=\"cancelled\"}"), 2);
  EXPECT_EQ(s.at("scopegate_query_upstream_failures_total{kind=\"other\"}"), 0);
}

// An answer that was whole when its first byte came ends at that moment: both figures
// record the same time. One that was not ends later.
TEST(ServiceMetricsTest, AnAnswerWholeAtItsFirstByteEndsThen) {
  ServiceMetrics m("x");
  {
    // The start is set three seconds back, which gives a duration of at least 3 without waiting
    // for it.
    ForwardRecord r = m.StartForward(std::chrono::steady_clock::now() - std::chrono::seconds(3));
    r.FirstByte();
    r.Ended(std::nullopt, platform::Failure(), /*with_first_byte=*/true);
  }
  auto s = Samples(m);
  // Exact equality of the two sums holds because one reading of the clock serves both; a second
  // reading would differ slightly.
  EXPECT_EQ(s.at("scopegate_query_upstream_duration_seconds_sum"),
            s.at("scopegate_query_upstream_first_byte_seconds_sum"));
  EXPECT_GE(s.at("scopegate_query_upstream_duration_seconds_sum"), 3);
  {
    ForwardRecord r = m.StartForward();
    r.FirstByte();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.Ended(std::nullopt, platform::Failure());
  }
  s = Samples(m);
  // The sums run over both forwards, but the first added the same to each, so the difference is
  // the second one's alone: the 20 ms sleep, less 1 ms of slack for rounding.
  EXPECT_GE(s.at("scopegate_query_upstream_duration_seconds_sum") -
                s.at("scopegate_query_upstream_first_byte_seconds_sum"),
            0.019);
}

TEST(ServiceMetricsTest, CacheLookupsCountHitsAndMisses) {
  ServiceMetrics m("x");
  platform::ExpiringCache<Identity>::Options options;
  options.capacity = 10;
  platform::ExpiringCache<Identity> cache(std::move(options));
  cache.Set("fresh", Identity{"p1", false}, std::chrono::seconds(60));
  // A negative lifetime makes the entry expired from the moment it is stored.
  cache.Set("stale", Identity{"p1", false}, std::chrono::seconds(-1));
  const auto now = cache.Now();
  EXPECT_TRUE(m.CacheGet(cache, "fresh", now));
  EXPECT_TRUE(m.CacheGet(cache, "stale", now));  // handed out, but a miss
  EXPECT_FALSE(m.CacheGet(cache, "absent", now));
  // Expiry is judged at the time given: two minutes on, the fresh entry is a miss too.
  EXPECT_TRUE(m.CacheGet(cache, "fresh", now + std::chrono::minutes(2)));
  const auto s = Samples(m);
  EXPECT_EQ(s.at("scopegate_validation_cache_hits_total"), 1);
  // The stale entry, the absent key, and the fresh entry looked up after its 60 seconds had
  // passed.
  EXPECT_EQ(s.at("scopegate_validation_cache_misses_total"), 3);
  // Every lookup is timed, hit or miss.
  EXPECT_EQ(s.at("scopegate_validation_cache_lookup_seconds_count"), 4);
}

}  // namespace
}  // namespace scopegate
