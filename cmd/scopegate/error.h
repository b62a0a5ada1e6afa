// Error: a failure on the request path that becomes an HTTP answer.
//
// Errors are plain values returned by the step that meets the failure; they are
// never thrown. Safe to copy and move between threads like any value.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ERROR_H_
#define SCOPEGATE_CMD_SCOPEGATE_ERROR_H_

#include <optional>
#include <string>

namespace scopegate {

// A failure that becomes an HTTP answer: `code` is the status (401 or 500), `e`
// the cause, which is logged at most once where it is met and never sent.
struct Error {
  int code = 0;
  std::optional<std::string> e;
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ERROR_H_
