// Throughput of the codecs on the request path: decoding a caller's query text, encoding the
// forwarded one, reading forms and parsing URLs.

#include <string>

#include <benchmark/benchmark.h>

#include "platform/codec/cookie.h"
#include "platform/codec/form.h"
#include "platform/codec/url.h"

namespace platform {
namespace {

constexpr char kTypical[] =
    "query=sum%28rate%28http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D%29%29+by+%28code%29"
    "&start=1700000000&end=1700003600&step=60&all_projects=true";

void BM_ParseQueryTypical(benchmark::State& state) {
  for (auto _ : state) {
    Values values;
    ParseQuery(kTypical, &values);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * (sizeof(kTypical) - 1));
}
BENCHMARK(BM_ParseQueryTypical);

void BM_EncodeQueryTypical(benchmark::State& state) {
  Values values;
  ParseQuery(kTypical, &values);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeQuery(values));
}
BENCHMARK(BM_EncodeQueryTypical);

// One long value, plain or fully escaped: the cost per byte of decoding.
void BM_ParseQueryLong(benchmark::State& state) {
  const bool escaped = state.range(0) != 0;
  std::string text = "query=";
  for (int i = 0; i < (1 << 20); ++i) text += escaped ? "%7B" : "p";
  for (auto _ : state) {
    Values values;
    ParseQuery(text, &values);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseQueryLong)->Arg(0)->Arg(1);

// A url-encoded body of N parameters (up to a million, within kMaxUrlEncodedBody): one name
// repeated (range(1) == 0) or N distinct names. The time per parameter must stay flat as N
// grows: nothing in reading a form may be quadratic.
void BM_ReadFormManyParameters(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool distinct = state.range(1) != 0;
  std::string body;
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += '&';
    body += distinct ? "p" + std::to_string(i) : std::string("p");
    body += "=1";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadForm("POST", "application/x-www-form-urlencoded", body, ""));
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_ReadFormManyParameters)
    ->ArgsProduct({{1 << 10, 1 << 14, 1 << 17, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ReadFormMultipart(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 8; ++i) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
            std::string(state.range(0), 'v') + "\r\n";
  }
  body += "--XyZ--\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadForm("POST", "multipart/form-data; boundary=XyZ", body, ""));
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_ReadFormMultipart)->Arg(16)->Arg(64 << 10);

void BM_ParseUrl(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseUrl("https://127.0.0.1:5000:/v3/auth/tokens"));
  }
}
BENCHMARK(BM_ParseUrl);

void BM_FindCookie(benchmark::State& state) {
  const std::vector<std::string_view> lines = {"_ga=GA1.2.3; theme=dark; csrftoken=abcdefabcdef",
                                               "session4=\"a b\"; session=xyz"};
  for (auto _ : state) benchmark::DoNotOptimize(FindCookie(lines, "session"));
}
BENCHMARK(BM_FindCookie);

}  // namespace
}  // namespace platform
