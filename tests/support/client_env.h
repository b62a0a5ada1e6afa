// Sets or clears process environment variables for the length of a scope, restoring them
// afterwards. Tests using it must not run clients on other threads at the same time.

#ifndef SCOPEGATE_TESTS_SUPPORT_CLIENT_ENV_H_
#define SCOPEGATE_TESTS_SUPPORT_CLIENT_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets `name` to `value`, or clears it when `value` is nullptr.
  ScopedEnv& Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace platform::testing

#endif  // SCOPEGATE_TESTS_SUPPORT_CLIENT_ENV_H_
