// Where the parser meets the process: output widths, writing and exiting.

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/options.h"

namespace scopegate::options {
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

void WriteAll(FILE* f, const std::string& bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

// Writes what `r` holds for the two outputs and ends the process when asked.
void Emit(const ParseResult& r) {
  WriteAll(stdout, r.out);
  WriteAll(stderr, r.err);
  if (r.exit_status) std::exit(*r.exit_status);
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

std::optional<ParseError> App::ParseOrExit(const std::vector<std::string>& args) {
  ParseResult r = Parse(args, Widths{OutputWidth(STDOUT_FILENO), OutputWidth(STDERR_FILENO)});
  Emit(r);
  return r.error;
}

void App::UsageOrExit(const std::vector<std::string>& args) const {
  Emit(Usage(args, Widths{OutputWidth(STDOUT_FILENO), OutputWidth(STDERR_FILENO)}));
}

}  // namespace scopegate::options
