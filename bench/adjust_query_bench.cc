// Cost of scoping one query on the request path: parse + adjust + print, over
// dashboard-like queries and over the shared corpus of real-world expressions
// (../shared/promql-corpus/queries.txt from the repository root, read at run
// time; split into expressions with and without regular-expression
// matchers, keeping those the parser accepts). items_per_second is queries
// per second on one core.

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cmd/scopegate/adjust.h"
#include "querylang/parser.h"
#include "querylang/printer.h"

namespace {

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
  static const Corpus kCorpus = [] {
    Corpus c;
    // The benchmarks run from the repository root or from the build tree.
    for (const char* path :
         {"../shared/promql-corpus/queries.txt", "../../shared/promql-corpus/queries.txt",
          "../../../shared/promql-corpus/queries.txt"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        if (!querylang::Parse(line).has_value()) continue;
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
  for (const std::string& q : kPlainQueries) trees.push_back(std::move(*querylang::Parse(q)));
  for (auto _ : state) {
    for (const auto& t : trees) {
      std::string s = querylang::Print(*t);
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
}

BENCHMARK(BM_AdjustPlain);
BENCHMARK(BM_AdjustRegex);
BENCHMARK(BM_AdjustCorpusPlain);
BENCHMARK(BM_AdjustCorpusRegex);
BENCHMARK(BM_ParsePlain);
BENCHMARK(BM_PrintPlain);

}  // namespace
