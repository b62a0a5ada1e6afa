// What a request's credentials cost before the cache is asked: the key of a Keystone
// token beside the reading and key of Basic application credentials, on one thread and
// on several at once (the keyed digest must not serialise the serving threads).
#include <string>

#include <benchmark/benchmark.h>

#include "cmd/scopegate/basic_auth.h"
#include "cmd/scopegate/validation_key.h"

namespace {

// A Fernet token's length, and an application credential as Keystone issues them: a
// 32-digit ID and an 86-character secret, base64-encoded in the header.
const std::string kToken(183, 't');
const std::string kBasic =
    "Basic MTIzNDU2Nzg5MGFiY2RlZjEyMzQ1Njc4OTBhYmNkZWY6bjg1cTNpY1doYk9CUXhna194OV9PVndMSWVq"
    "T091RkIwRGxLclJrYVM5eUJubVh1eEhkTW1tc1lvX09nMGx4a3Byejlzek9uRzYycHJ5MmxuS1VRZw==";

void BM_TokenKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(scopegate::ValidationKey(scopegate::AuthPath::kKeystone, "", kToken));
  }
}
BENCHMARK(BM_TokenKey)->Threads(1)->Threads(4);

void BM_BasicCredentialKey(benchmark::State& state) {
  static const scopegate::ApplicationCredentialKeys kKeys;
  for (auto _ : state) {
    scopegate::BasicAuthorization read = scopegate::ReadBasicAuthorization(kBasic);
    if (!read.credential) {
      state.SkipWithError("the header does not read");
      break;
    }
    benchmark::DoNotOptimize(kKeys.Key(*read.credential));
  }
}
BENCHMARK(BM_BasicCredentialKey)->Threads(1)->Threads(4);

}  // namespace
