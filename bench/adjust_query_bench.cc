// Cost of scoping one query on the request path: parse + adjust + print, over
// dashboard-like queries and over the shared corpus of real-world expressions
// (../shared/promql-corpus/queries.txt from the repository root, read at run
// time; split into expressions with and without regular-expression
// matchers, keeping those the parser accepts). items_per_second is queries
// per second on one core.

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cmd/scopegate/adjust.h"
#include "querylang/parser.h"
#include "querylang/printer.h"

namespace {

// Times scoping of whole queries, and parsing and printing on their own to show where that time
// goes. The fixed lists and the corpus lists go through one loop, Run, which adjusts every query
// of its list once per iteration, so an iteration is a pass over a list, not a single query. The
// corpus is read on first use, before timing starts, and then shared by the two benchmarks that
// need it.
const std::vector<std::string> kPlainQueries = {
    "up",
    "up{job=\"api\"} == 0",
    "rate(http_requests_total{job=\"api\",code=\"500\"}[5m])",
    "sum by (job) (rate(http_requests_total[5m]))",
    "sum by (job) (rate(errors_total[5m])) / sum by (job) (rate(requests_total[5m]))",
    "histogram_quantile(0.99, sum by (le, job) (rate(http_request_duration_seconds_bucket[5m])))",
    "topk(10, sum without (instance) (rate(node_network_receive_bytes_total{device!=\"lo\"}[1m])))",
    "label_replace(up{job=\"node\"}, \"host\", \"$1\", \"instance\", \"(.*):\\\\d+\")",
    "max_over_time(rate(http_requests_total{job=\"api\"}[5m])[1h:1m])",
    "100 * (1 - avg by (instance) (irate(node_cpu_seconds_total{mode=\"idle\"}[5m])))",
    "node_filesystem_avail_bytes{fstype!=\"tmpfs\"} / node_filesystem_size_bytes < bool 0.1",
    "sum(rate(container_cpu_usage_seconds_total{namespace=\"default\"}[5m])) by (pod)",
};

// Adjacent literals without a comma between them join into one string, so these eight lines hold
// six queries. A comma lost at the end of an entry would silently merge it with the next.
const std::vector<std::string> kRegexQueries = {
    "rate(http_requests_total{job=\"api\",code=~\"5..\"}[5m])",
    "topk(10, sum without (instance) "
    "(rate(node_network_receive_bytes_total{device!~\"lo|veth.*\"}[1m])))",
    "sum(rate(container_cpu_usage_seconds_total{namespace=~\"kube-.*\"}[5m])) by (pod)",
    "histogram_quantile(0.9, sum by (le) "
    "(rate(http_request_duration_seconds_bucket{handler=~\"/api/.*\"}[5m])))",
    "{__name__=~\"job:.*:rate5m\", instance=~\"10\\\\.0\\\\..*\"}",
    "count by (version) (build_info{version!~\"v1\\\\..*\"})",
};

void Run(benchmark::State& state, const std::vector<std::string>& queries) {
  const scopegate::ExpressionAdjuster adjuster("p1");
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      platform::Result<std::string> r = adjuster.Adjust(q);
      benchmark::DoNotOptimize(r->data());
      bytes += q.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_AdjustPlain(benchmark::State& state) { Run(state, kPlainQueries); }
void BM_AdjustRegex(benchmark::State& state) { Run(state, kRegexQueries); }

struct Corpus {
  std::vector<std::string> plain;
  std::vector<std::string> regex;
};

const Corpus& SharedCorpus() {
  // A function-local static is initialised once, on the first call, even with several threads
  // calling; later calls only return the reference.
  static const Corpus kCorpus = [] {
    Corpus c;
    // The benchmarks run from the repository root or from the build tree.
    for (const char* path :
         {"../shared/promql-corpus/queries.txt", "../../shared/promql-corpus/queries.txt",
          "../../../shared/promql-corpus/queries.txt"}) {
      std::ifstream in(path);
      // The first path that opens is the only one read, because of the break below. If none opens,
      // both lists stay empty and the corpus benchmarks report an error.
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        // Only text that parses is kept, so the corpus runs do not time the rejection of bad
        // input.
        if (!querylang::Parse(line).has_value()) continue;
        // The split goes by text, not by the parsed tree: `up{job=~"a"}` counts as regex, while a
        // label_replace call with a pattern argument but neither operator stays plain.
        bool regex = line.find("=~") != std::string::npos || line.find("!~") != std::string::npos;
        (regex ? c.regex : c.plain).push_back(line);
      }
      break;
    }
    return c;
  }();
  return kCorpus;
}

void BM_AdjustCorpusPlain(benchmark::State& state) {
  // This check also triggers the loading, which keeps file reading and trial parsing out of the
  // timed loop in Run.
  if (SharedCorpus().plain.empty()) return state.SkipWithError("no corpus");
  Run(state, SharedCorpus().plain);
}
void BM_AdjustCorpusRegex(benchmark::State& state) {
  if (SharedCorpus().regex.empty()) return state.SkipWithError("no corpus");
  Run(state, SharedCorpus().regex);
}

// The parts of the plain run, for finding where the time goes.
void BM_ParsePlain(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& q : kPlainQueries) {
      querylang::ParseResult r = querylang::Parse(q);
      benchmark::DoNotOptimize(r->get());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPlainQueries.size()));
}

void BM_PrintPlain(benchmark::State& state) {
  std::vector<querylang::ExprPtr> trees;
  // Trees are built before timing, so the loop below measures printing alone. Each entry of
  // kPlainQueries must parse, since the result is dereferenced unchecked.
  for (const std::string& q : kPlainQueries) trees.push_back(std::move(*querylang::Parse(q)));
  for (auto _ : state) {
    for (const auto& t : trees) {
      std::string s = querylang::Print(*t);
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
}

// Hostile queries: what one request's regular expressions cost at most on
// the serving thread (each RE2 compilation bounded by the request's budget;
// querylang/regex_budget.h). Every iteration writes patterns not seen before,
// so that the thread's cache of compiled patterns does not help. The time per
// query is the figure to read; each of these is refused with 400 except the
// alternation, which is a large legitimate pattern.
std::string HostileQuery(int shape, int64_t round) {
  const std::string tag = std::to_string(round);
  std::string q = "up{";
  switch (shape) {
    case 0:  // 40 matchers `\pL{400}<n>`, ~150 ms each for RE2 unbounded
      for (int i = 0; i < 40; ++i) {
        q += "a" + std::to_string(i) + "=~\"\\\\pL{400}" + tag + "\",";
      }
      break;
    case 1:  // 38,000 small distinct Unicode-class patterns, ~0.35 ms each unbounded
      for (int i = 0; i < 38000; ++i) q += "a=~\"\\\\pL" + tag + "_" + std::to_string(i) + "\",";
      break;
    case 2: {  // one alternation of 2,000 host names (accepted)
      q += "instance=~\"";
      for (int i = 0; i < 2000; ++i)
        q += (i ? "|h" : "h") + tag + "-" + std::to_string(i) + ".example.com";
      q += "\",";
      break;
    }
    case 3:  // counted repetitions expanded: 100 times x{1000}
      q += "a=~\"" + tag;
      for (int i = 0; i < 100; ++i) q += "x{1000}";
      q += "\",";
      break;
    case 4:  // 38,000 times the same small pattern: cached after the first
      for (int i = 0; i < 38000; ++i) q += "a=~\"x" + tag + ".*\",";
      break;
  }
  q.back() = '}';
  return q;
}

void BM_HostileRegex(benchmark::State& state) {
  const scopegate::ExpressionAdjuster adjuster("p1");
  int64_t round = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string q = HostileQuery(static_cast<int>(state.range(0)), round++);
    state.ResumeTiming();
    platform::Result<std::string> r = adjuster.Adjust(q);
    refused += !r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused) / round);
}
BENCHMARK(BM_HostileRegex)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A balanced tree of 2^levels selectors, `((a+a)+(a+a))...`: 8.4 MB as
// written for 2^21. The printed text would exceed the forwarded target's
// limit, which the parse tells before the tree is whole; peak_rss_mb is the
// peak resident memory above what the process held before the query (Linux:
// the high-water mark is reset through /proc/self/clear_refs).
std::string BalancedQuery(int levels) {
  std::string q = "a";
  for (int level = 0; level < levels; ++level) q = "(" + q + "+" + q + ")";
  return q;
}

int64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

void BM_WideQuery(benchmark::State& state) {
  const std::string q = BalancedQuery(static_cast<int>(state.range(0)));
  const scopegate::ExpressionAdjuster adjuster(state.range(1) ? "p1" : "");
  int64_t peak = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);  // what the last iteration freed goes back, to be counted again
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = StatusKb("VmRSS:");
    state.ResumeTiming();
    {
      platform::Result<std::string> r = adjuster.Adjust(q, (size_t{1} << 20) - 4096);
      refused += !r.has_value();
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    peak = std::max(peak, StatusKb("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["query_mb"] = static_cast<double>(q.size()) / 1e6;
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024;
  state.counters["refused"] =
      static_cast<double>(refused) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WideQuery)
    ->Args({21, 1})
    ->Args({21, 0})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AdjustPlain);
BENCHMARK(BM_AdjustRegex);
BENCHMARK(BM_AdjustCorpusPlain);
BENCHMARK(BM_AdjustCorpusRegex);
BENCHMARK(BM_ParsePlain);
BENCHMARK(BM_PrintPlain);

}  // namespace
