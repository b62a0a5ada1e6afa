/*
 * Supplies six callbacks that read the process's figures afresh at each scrape, from /proc or from
 * system calls. Most go through StatField, which picks one number out of /proc/self/stat, and
 * ReadSmallFile, which loads the text. A failed read travels up as an empty optional and becomes
 * kUnknown in the callback, so one unreadable figure does not stop the others.
 */
#include "platform/metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace {

constexpr double kUnknown = NAN;

// The whole of a small file, or nothing.
std::optional<std::string> ReadSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    // One read may return less than the whole file, so the loop goes on until a read returns 0,
    // the end of the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal interrupted the read before any data arrived; errno must be checked here, before
    // close can change it.
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    // Tested after the close, so that a failed read releases the descriptor too; text read before
    // the failure is discarded.
    if (n < 0) return std::nullopt;
    return text;
  }
}

// Field `n` (1-based, as proc(5) numbers them) of /proc/self/stat. The second
// field, the command name in parentheses, may hold blanks and parentheses, so
// counting starts after its last ")".
std::optional<double> StatField(int n) {
  std::optional<std::string> stat = ReadSmallFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 2 is the name just skipped, so the first word after it counts as 3 and n must be at
  // least 3. For "7 (a b) S 1", n = 4 passes over "S" and returns 1.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (++field == n) return std::strtod(std::string(rest.substr(0, end)).c_str(), nullptr);
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

double TicksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback keeps the callers from dividing by a negative
  // number or zero.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

double CpuSeconds() {
  // User and system time, both in ticks: 250 and 50 at 100 ticks a second make 3 seconds. Each
  // call reads the file again, so the two may be from slightly different moments.
  const std::optional<double> user = StatField(14), system = StatField(15);
  if (!user || !system) return kUnknown;
  return (*user + *system) / TicksPerSecond();
}

// The kernel gives this field in bytes, unlike the resident size, which is in pages and needs
// scaling.
double VirtualBytes() { return StatField(23).value_or(kUnknown); }

double ResidentBytes() {
  const std::optional<double> pages = StatField(24);
  if (!pages) return kUnknown;
  return *pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Boot time (btime of /proc/stat) plus the process's start in ticks after boot.
double StartTime() {
  const std::optional<double> ticks = StatField(22);
  std::optional<std::string> stat = ReadSmallFile("/proc/stat");
  if (!ticks || !stat) return kUnknown;
  // The leading line feed ties the match to the start of a line. The 7 below is the length of the
  // searched text, line feed and blank included.
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return kUnknown;
  const double boot = std::strtod(stat->c_str() + at + 7, nullptr);
  return boot + *ticks / TicksPerSecond();
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return kUnknown;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return n - 1;  // the descriptor this directory was read through
}

double MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnknown;
  // No limit is reported as infinity, which the text format writes as "+Inf".
  return limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
}

}  // namespace

// Call once per registry: a second call would register the same unlabelled series again, which
// aborts.
void AddProcessMetrics(Registry& registry) {
  registry.AddCallback(MetricType::kCounter, "process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", {}, CpuSeconds);
  registry.AddCallback(MetricType::kGauge, "process_resident_memory_bytes",
                       "Resident memory size in bytes.", {}, ResidentBytes);
  registry.AddCallback(MetricType::kGauge, "process_virtual_memory_bytes",
                       "Virtual memory size in bytes.", {}, VirtualBytes);
  registry.AddCallback(MetricType::kGauge, "process_open_fds", "Number of open file descriptors.",
                       {}, OpenFds);
  registry.AddCallback(MetricType::kGauge, "process_max_fds",
                       "Maximum number of open file descriptors.", {}, MaxFds);
  registry.AddCallback(MetricType::kGauge, "process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", {}, StartTime);
}

}  // namespace platform
