// The width of the process's outputs, for help text.

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/options/options.h"

namespace platform::options {
namespace {

// An optional sign and decimal digits that fit an int.
bool ParseInt(std::string_view s, int* out) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int OutputWidth(int fd) {
  if (const char* columns = std::getenv("COLUMNS")) {
    int width = 0;
    if (ParseInt(columns, &width)) return width;
  }
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace platform::options
