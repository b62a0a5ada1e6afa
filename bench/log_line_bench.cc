// Cost of one written record, end to end (format and write to /dev/null), for the
// service's typical values: a short message, and an identity document body that
// needs quoting and escaping. A filtered-out record shows the price of a debug call
// at the default level.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/log/log.h"

namespace {

using platform::Logger;
using platform::LogValue;

constexpr unsigned kInfoAndAbove = 14;

class DevNull {
 public:
  DevNull() : fd_(open("/dev/null", O_WRONLY)) {}
  ~DevNull() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string IdentityBody(size_t size) {
  std::string body = R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},)";
  while (body.size() < size)
    body += R"("roles":[{"name":"member","id":"9fe2ff9ee4384b1894a90878d3e92bab"}],)";
  body += "\"x\":\"caf\xc3\xa9\tend\"}}";
  return body;
}

void BM_ShortMessage(benchmark::State& state) {
  DevNull out;
  Logger logger(kInfoAndAbove, out.fd());
  for (auto _ : state) logger.Info({{"msg", LogValue::Text("Validate token")}});
}
BENCHMARK(BM_ShortMessage)->ThreadRange(1, 2);

void BM_DocumentBody(benchmark::State& state) {
  DevNull out;
  Logger logger(kInfoAndAbove, out.fd());
  const std::string body = IdentityBody(state.range(0));
  for (auto _ : state) logger.Info({{"msg", LogValue::Bytes(body)}});
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_DocumentBody)->Arg(1024)->Arg(16 * 1024);

void BM_FilteredOut(benchmark::State& state) {
  DevNull out;
  Logger logger(kInfoAndAbove, out.fd());
  for (auto _ : state) logger.Debug({{"msg", LogValue::Text("Validate token")}});
}
BENCHMARK(BM_FilteredOut);

}  // namespace
