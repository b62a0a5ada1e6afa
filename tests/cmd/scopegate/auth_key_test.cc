// The validation key: one per credential, whatever the thread that computes it.

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/scopegate/authenticator.h"

namespace scopegate {
namespace {

// Credentials that differ only in where one part ends and the next begins, or in the path,
// must not share a cache entry.
TEST(ValidationKeyTest, DistinctCredentialsGetDistinctKeys) {
  const std::vector<std::tuple<AuthPath, std::string, std::string>> credentials = {
      {AuthPath::kBackend, "", "abc"},
      {AuthPath::kBackend, "a", "bc"},
      {AuthPath::kBackend, "ab", "c"},
      {AuthPath::kBackend, "abc", ""},
      {AuthPath::kKeystone, "", "abc"},
      {AuthPath::kBackend, "", std::string("ab\0c", 4)},
      {AuthPath::kBackend, std::string(8, '\0'), "abc"},
  };
  std::set<std::string> keys;
  for (const auto& [path, cookie, token] : credentials) {
    const std::string key(ValidationKey(path, cookie, token).view());
    EXPECT_EQ(key.size(), 33u);
    EXPECT_EQ(key[0], path == AuthPath::kKeystone ? kKeystoneKeyTag : kBackendKeyTag);
    EXPECT_EQ(key.find(token.empty() ? std::string("\x01") : token), std::string::npos)
        << "the raw token shows in its key";
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), credentials.size());
}

// Every serving thread computes the same key for the same credential, so that a credential
// validated on one thread is found in the cache by the others.
TEST(ValidationKeyTest, SameKeyOnEveryThread) {
  const std::string token(120, 't');
  const ValidationKeyBytes here = ValidationKey(AuthPath::kKeystone, "cookie", token);
  EXPECT_EQ(ValidationKey(AuthPath::kKeystone, "cookie", token), here);
  std::vector<ValidationKeyBytes> there(4);
  std::vector<std::thread> threads;
  for (auto& out : there) {
    threads.emplace_back([&out, &token] {
      for (int i = 0; i < 100; ++i) out = ValidationKey(AuthPath::kKeystone, "cookie", token);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : there) EXPECT_EQ(key, here);
}

}  // namespace
}  // namespace scopegate
